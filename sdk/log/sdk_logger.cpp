/*
 * Sets up the process-wide log output: a filter, a writer for standard error and the day's file,
 * and removal of old dated files. A level chosen before installation waits in a mutex-guarded slot
 * that init_sdk_logging empties; once g_started is set, level changes go straight to the logging
 * facility. Installation opens the file, installs the writer and cleans last, so the cleaner's own
 * records can reach the new log. If the file can't be opened, logging continues on standard error
 * and no cleaning takes place.
 */
#include "sdk/log/sdk_logger.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/fd_write.hpp"
#include "base/home.hpp"
#include "base/text.hpp"

namespace kivo::sdk::log {

namespace {

constexpr std::string_view kLoggerTarget = "kivo_sdk::log::sdk_logger";
constexpr std::string_view kCleanerTarget = "kivo_sdk::log::cleaner";
// Handshake records of the pub-sub stack that only mean a peer refused us.
constexpr std::string_view kEstablishmentTarget = "zenoh_transport::unicast::establishment";

std::atomic<bool> g_started{false};
std::mutex g_pending_mutex;
std::optional<Level> g_pending;

class SystemLogClock final : public LogClock {
 public:
  std::time_t now() const override { return std::time(nullptr); }
};

// Allocated once and not freed, so a record logged while static objects are being destroyed still
// finds a live mutex.
std::mutex& stderr_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// Failures are ignored per write.
void write_all(int fd, std::string_view bytes) { (void)base::write_all(fd, bytes); }

/// Writes each line to standard error, then appends it to the file with one
/// write, so lines of threads and processes never interleave.
class SdkLogWriter final : public kivo::log::Sink {
 public:
  // Takes ownership of fd, with -1 meaning standard error only. The clock is held by reference and
  // must outlive the writer.
  SdkLogWriter(int fd, bool filter_var_unset, const LogClock& clock)
      : fd_(fd), filter_var_unset_(filter_var_unset), clock_(clock) {}
  ~SdkLogWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(const kivo::log::Record& r) override {
    if (dropped(r)) return;
    auto line = format_sdk_log_line(r.level, r.message, clock_.now());
    {
      // Shared by all writers in the process, while file_mutex_ belongs to one writer. The two are
      // taken in turn, not nested.
      std::lock_guard lock(stderr_mutex());
      write_all(STDERR_FILENO, line);
    }
    if (fd_ >= 0) {
      std::lock_guard lock(file_mutex_);
      write_all(fd_, line);
    }
  }

 private:
  // Applies only while the built-in filter is in use. The target and all the message tests must
  // match, so a refusal whose text contains ":7447" is still written.
  bool dropped(const kivo::log::Record& r) const {
    return filter_var_unset_ && r.target.starts_with(kEstablishmentTarget) &&
           r.message.find("Received a close message") != std::string_view::npos &&
           r.message.find("in response to an OpenSyn") != std::string_view::npos &&
           r.message.find(":7447") == std::string_view::npos;
  }
  int fd_;
  bool filter_var_unset_;
  const LogClock& clock_;
  std::mutex file_mutex_;
};

bool parse_date(std::string_view text) {
  // "%Y-%m-%d" as a calendar date.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, m, d;
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return false;
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000-02-29 passes, while 1900-02-29 is
  // refused because max stays 28.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= max;
}

}  // namespace

std::string sdk_log_filter(Level level) {
  auto word = kivo::log::level_word(level);
  // These zenoh targets are capped at warn, so debug yields "debug,zenoh=warn"; for error and off
  // they follow the level, since warn would make them louder than the SDK itself.
  auto z = (level == Level::Off || level == Level::Error) ? word : std::string_view("warn");
  return fmt::format(
      "{},zenoh={},zenoh_transport={},zenoh_link={},uhlc=off,"
      "zenoh::net::routing::dispatcher::pubsub=off,zenoh::net::runtime::orchestrator=error",
      word, z, z, z);
}

std::string format_sdk_log_line(Level level, std::string_view message, std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("[{} {:5} kivo_sdk] {}\n", stamp, kivo::log::level_upper(level), message);
}

std::filesystem::path log_dir() {
  auto home = base::home_dir();
  if (home.empty()) home = ".";
  return home / ".kivo" / "logs";
}

std::optional<std::string> set_log_level(std::string_view word) {
  std::string lower(word);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::optional<Level> level;
  if (lower == "trace") level = Level::Trace;
  else if (lower == "debug") level = Level::Debug;
  else if (lower == "info") level = Level::Info;
  else if (lower == "warn" || lower == "warning") level = Level::Warn;
  else if (lower == "error") level = Level::Error;
  else if (lower == "off") level = Level::Off;
  if (!level) {
    return fmt::format("Invalid log level: '{}'. Allowed: trace, debug, info, warn, error, off",
                       word);
  }
  if (g_started.load()) {
    kivo::log::set_max_level(*level);
  } else {
    std::lock_guard lock(g_pending_mutex);
    g_pending = level;
  }
  return std::nullopt;
}

DatedLogFile open_dated_log_file(const std::filesystem::path& dir, std::string_view prefix,
                                 std::string_view suffix, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  DatedLogFile out{.path = dir / fmt::format("{}_{}{}", prefix, date, suffix)};
  // O_APPEND puts each write at the current end, which lets several processes share a day's file.
  // The mode here affects only a newly created file, hence the fchmod below for an existing one.
  out.fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out.fd < 0) {
    out.error = errno;
  } else {
    (void)::fchmod(out.fd, 0600);
  }
  return out;
}

void init_sdk_logging() {
  static const SystemLogClock clock;
  init_sdk_logging(clock);
}

void init_sdk_logging(const LogClock& clock) {
  bool expected = false;
  // Of several concurrent callers just one wins the exchange; the others return at once, possibly
  // before installation has finished.
  if (!g_started.compare_exchange_strong(expected, true)) return;
  Level level;
  {
    std::lock_guard lock(g_pending_mutex);
    level = g_pending.value_or(Level::Info);
    g_pending.reset();
  }
  auto dir = log_dir();
  std::error_code ec;
  // The error code isn't checked here; a directory that could not be created shows up as a failed
  // open below.
  base::create_private_directories(dir, ec);

  auto [path, fd, open_errno] = open_dated_log_file(dir, "sdk", ".log", clock.now());

  const char* var = std::getenv("KIVO_LOG");
  // A value that isn't valid UTF-8 is treated as unset, which also turns on the writer's dropping
  // of refused-peer records.
  bool var_unset = var == nullptr || !base::is_valid_utf8(var);
  std::string filter_text = var_unset ? sdk_log_filter(level) : std::string(var);
  // The style variable is read for parity with the facility; lines carry no colour.
  static_cast<void>(std::getenv("KIVO_LOG_STYLE"));

  if (fd < 0) {
    auto msg = fmt::format("Failed to open SDK log file {}: {}\n", path.string(),
                           std::strerror(open_errno));
    write_all(STDERR_FILENO, msg);
    kivo::log::install(kivo::log::Filter::parse(filter_text),
                       {std::make_shared<SdkLogWriter>(-1, var_unset, clock)});
    return;
  }
  auto writer = std::make_shared<SdkLogWriter>(fd, var_unset, clock);
  if (!kivo::log::install(kivo::log::Filter::parse(filter_text), {writer})) return;
  clean_old_logs(dir, path);
  KIVO_INFO(kLoggerTarget, "SDK log file: {}", path.string());
}

void clean_old_logs(const std::filesystem::path& dir, const std::filesystem::path& keep) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    KIVO_DEBUG(kCleanerTarget, "Failed to read log directory {}: {}", dir.string(), ec.message());
    return;
  }
  struct Candidate {
    fs::path path;
    std::string date;
  };
  static constexpr std::string_view kPrefixes[] = {"sdk_", "device_"};
  std::vector<Candidate> groups[2];
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;  // follows links
    auto stem = it->path().stem().string();
    if (!base::is_valid_utf8(stem)) continue;
    for (std::size_t g = 0; g < 2; ++g) {
      if (!stem.starts_with(kPrefixes[g])) continue;
      // For "sdk_2026-07-21.log" the stem drops ".log" and rest is "2026-07-21". Text after the
      // first ten characters is ignored, so a name with a further suffix is still a candidate.
      auto rest = std::string_view(stem).substr(stem.find('_') + 1);
      if (rest.size() >= 10 && parse_date(rest.substr(0, 10))) {
        groups[g].push_back({it->path(), std::string(rest.substr(0, 10))});
      }
      break;
    }
  }
  for (auto& group : groups) {
    // ISO dates order correctly as plain text, so descending order puts the newest first. Places
    // count files, not days: two files of one date take two of the seven.
    std::stable_sort(group.begin(), group.end(),
                     [](const Candidate& a, const Candidate& b) { return a.date > b.date; });
    for (std::size_t i = 7; i < group.size(); ++i) {
      std::error_code rec;
      // Never delete the file this process has open, even when future-dated
      // files push it beyond the seventh place.
      if (!keep.empty() && fs::equivalent(group[i].path, keep, rec)) continue;
      // Reached also when equivalent reports an error, since it then returns false. A failed
      // removal is ignored.
      fs::remove(group[i].path, rec);
    }
  }
}

}  // namespace kivo::sdk::log
