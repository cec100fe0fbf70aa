/*
 * Settles which identity events carry, which source label is used and where queued events go on
 * disk. The identity comes from the first of three places that yields one: the config, the stored
 * file, a fresh UUID. Only the last of these writes to disk. Nothing is cached here, so a caller
 * must keep the id it gets: when it cannot be stored, the next call gives another one. queue_dir
 * uses the source as a path component unchanged, so it expects a name that went through
 * normalize_source.
 */
#include "sdk/telemetry/identity.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

namespace kivo::sdk::telemetry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdentityTarget = "kivo_sdk::telemetry::identity";
constexpr std::string_view kQueueTarget = "kivo_sdk::telemetry::queue";

std::string fresh_id() { return base::uuid_text(base::uuid_v4()); }

// A file that is missing, unreadable, not UTF-8 or blank counts as no identity, and the caller
// then overwrites it. Text is trimmed, so "abc\n" gives "abc".
std::optional<std::string> read_identity(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || !base::is_valid_utf8(text)) return std::nullopt;
  auto trimmed = base::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Creates or truncates `file` and writes `text`; 0 or the errno value.
int write_whole(const fs::path& file, std::string_view text) {
  // This mode applies only to a file being created; the fchmod below also brings an existing one
  // to 0600.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  (void)::fchmod(fd, 0600);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int error = errno;
      ::close(fd);
      return error;
    }
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace

fs::path identity_file(const fs::path& home) {
  return home / ".kivo" / "telemetry" / "telemetry_id";
}

std::string resolve_distinct_id(const TelemetryConfig& config, const fs::path& home) {
  if (config.distinct_id) {
    auto own = base::trim_unicode_whitespace(*config.distinct_id);
    if (!own.empty()) return std::string(own);
  }
  if (home.empty()) return fresh_id();
  auto file = identity_file(home);
  if (auto stored = read_identity(file)) return *stored;

  std::string id = fresh_id();
  std::error_code ec;
  base::create_private_directories(file.parent_path(), ec);
  if (ec) {
    KIVO_DEBUG(kIdentityTarget, "Telemetry: failed to create directory {}: {}",
               file.parent_path().string(), ec.message());
    return fresh_id();
  }
  if (int error = write_whole(file, id); error != 0) {
    KIVO_DEBUG(kIdentityTarget, "Telemetry: failed to write telemetry_id to {}: {}",
               file.string(), base::errno_text(error));
    return fresh_id();
  }
  return id;
}

std::string normalize_source(std::string_view source) {
  // Compared exactly: "SDK" is not accepted and becomes "sdk" with the warning.
  if (source == "sdk" || source == "pravel") return std::string(source);
  KIVO_WARN(kQueueTarget, "Telemetry: invalid source {}, falling back to \"sdk\"", source);
  return "sdk";
}

fs::path queue_dir(std::string_view source, const fs::path& home, const Environment& env) {
  if (!home.empty()) return home / ".kivo" / "telemetry" / std::string(source) / "queue";
  auto tmp = env("TMPDIR");
  fs::path temp = tmp && !tmp->empty() ? fs::path(*tmp) : fs::path("/tmp");
  return temp / "kivo-telemetry" / std::string(source) / "queue";
}

}  // namespace kivo::sdk::telemetry
