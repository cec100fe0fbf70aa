#include "sdk/log/device_log.hpp"

#include <sys/stat.h>
#include <atomic>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <thread>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/atomic_file.hpp"
#include "base/fd_write.hpp"
#include "base/log.hpp"
#include "sdk/log/sdk_logger.hpp"

namespace kivo::sdk::log {

namespace {

constexpr const char* kTarget = "kivo_sdk::device";

std::string os_error_text(int err) { return std::system_category().message(err); }

}  // namespace

std::expected<RawLogFile, std::string> RawLogFile::open(const std::filesystem::path& dir,
                                                        std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  auto path = dir / fmt::format("device_{}.bin", date);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  (void)::fchmod(fd, 0600);  // one an older version left readable
  return RawLogFile(fd, std::move(path));
}

RawLogFile::RawLogFile(RawLogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RawLogFile::~RawLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> RawLogFile::append(const LogFrame& frame) {
  if (frame.data.size() > 65535) {
    return std::unexpected(
        fmt::format("data length {} exceeds u16::MAX (65535)", frame.data.size()));
  }
  auto record = log_record(frame);
  // One write per record: with O_APPEND the record lands whole at the end.
  if (auto written = base::write_all(fd_, record); !written) {
    return std::unexpected(os_error_text(written.error()));
  }
  return {};
}

DeviceLogManager::DeviceLogManager(std::filesystem::path log_dir) : log_dir_(std::move(log_dir)) {}

std::expected<void, DecoderError> DeviceLogManager::set_decoder_from_file(
    const std::filesystem::path& elf_path) {
  auto decoder = DeviceLogDecoder::from_elf_file(elf_path);
  if (!decoder) return std::unexpected(decoder.error());
  set_decoder(std::make_shared<const DeviceLogDecoder>(std::move(*decoder)));
  return {};
}

void DeviceLogManager::set_decoder(std::shared_ptr<const DeviceLogDecoder> decoder) {
  std::lock_guard lock(decoder_mutex_);
  decoder_ = std::move(decoder);
}

bool DeviceLogManager::has_decoder() const {
  std::lock_guard lock(decoder_mutex_);
  return decoder_ != nullptr;
}

std::optional<std::expected<DecodedFrame, DecoderError>> DeviceLogManager::decode(
    std::span<const std::uint8_t> data) const {
  std::lock_guard lock(decoder_mutex_);
  if (!decoder_) return std::nullopt;
  return decoder_->decode(data);
}

void DeviceLogManager::push_entry(DeviceLogEntry entry) {
  std::lock_guard lock(replay_mutex_);
  if (replay_.size() >= kReplayCapacity) replay_.pop_front();
  replay_.push_back(std::move(entry));
}

std::vector<DeviceLogEntry> DeviceLogManager::replay() const {
  std::lock_guard lock(replay_mutex_);
  return {replay_.begin(), replay_.end()};
}

void DeviceLogManager::reset() {
  std::lock_guard lock(replay_mutex_);
  replay_.clear();
}

base::CancellationToken DeviceLogManager::begin_task() {
  base::CancellationToken fresh;
  std::optional<base::CancellationToken> previous;
  {
    std::lock_guard lock(task_mutex_);
    previous = std::exchange(task_, fresh);
  }
  if (previous) previous->cancel();
  return fresh;
}

std::shared_ptr<DeviceLogManager> device_log_manager(const std::string& serial) {
  static std::mutex state_lock;
  static std::map<std::string, std::shared_ptr<DeviceLogManager>> managers;
  std::lock_guard lock(state_lock);
  auto& slot = managers[serial];
  if (!slot) slot = std::make_shared<DeviceLogManager>(log_dir());
  return slot;
}

FirmwareIdentity firmware_identity(const std::optional<std::string>& serial,
                                   const std::optional<std::string>& firmware_version) {
  if (!serial || !firmware_version) return {"UNKN", "0.0.0"};
  const std::string& sn = *serial;
  bool boundary = sn.size() == 4 ||
                  (sn.size() > 4 && (static_cast<unsigned char>(sn[4]) & 0xC0) != 0x80);
  return {boundary ? sn.substr(0, 4) : "UNKN", *firmware_version};
}

namespace {

// Decodes one frame with the manager's decoder and logs the line; nothing
// happens while the slot is empty.
void decode_and_log(DeviceLogManager& manager, const std::string& name, std::uint64_t timestamp,
                    std::span<const std::uint8_t> data) {
  auto decoded = manager.decode(data);
  if (!decoded) return;
  if (!*decoded) {
    KIVO_DEBUG(kTarget, "[{}] defmt decoder could not decode frame: {}", name,
               decoded->error().message());
    return;
  }
  auto& frame = **decoded;
  // Asserted by tests: decoded lines.
  KIVO_INFO("device_log", "[{}] [{}] {}", name, frame.level, frame.message);
  manager.push_entry(DeviceLogEntry{frame.level, frame.message, timestamp});
  KIVO_DEBUG(kTarget, "[{}] Stored log entry for replay (no live receivers)", name);
}

// Frames that arrive while the symbol file is fetched wait here; the fetch
// thread decodes them in order once it is done.
struct HeldFrames {
  std::mutex mutex;
  bool pending = false;
  std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> frames;
};

// The symbol-file fetch of one capture. The capture waits for `done` without
// blocking its runtime thread; the destructor covers an aborted capture.
struct FetchThread {
  std::thread thread;
  base::CancellationToken stop;
  base::CancellationToken done;

  ~FetchThread() {
    stop.cancel();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

asio::awaitable<void> capture_device_log(std::shared_ptr<LogStreamSource> source,
                                         std::shared_ptr<DeviceLogManager> manager,
                                         base::CancellationToken cancel, CaptureOptions options) {
  using namespace asio::experimental::awaitable_operators;
  const std::string name = options.device_name;
  if (!options.now) options.now = [] { return std::time(nullptr); };
  if (!options.fetch) {
    auto elf = std::make_shared<ElfManager>(default_elf_manager_options());
    options.fetch = [elf](const std::string& type, const std::string& version,
                          const base::CancellationToken& token) {
      return elf->get_elf(type, version, token);
    };
  }

  std::optional<RawLogFile> raw;
  std::error_code ec;
  base::create_private_directories(manager->log_dir(), ec);
  if (ec) {
    KIVO_WARN(kTarget, "[{}] Failed to open log file: {}", name, ec.message());
  } else if (auto file = RawLogFile::open(manager->log_dir(), options.now()); !file) {
    KIVO_WARN(kTarget, "[{}] Failed to open log file: {}", name, file.error());
  } else {
    raw.emplace(std::move(*file));
    KIVO_DEBUG(kTarget, "[{}] Log file opened: {}", name, raw->path().string());
  }
  KIVO_INFO(kTarget, "[{}] Device log load started (type={}, version={})", name, options.type,
            options.version);

  auto held = std::make_shared<HeldFrames>();
  FetchThread fetcher{{}, cancel.child(), {}};
  std::uint64_t counter = 0;
  bool tried = false;

  auto start_fetch = [&] {
    held->pending = true;
    fetcher.thread = std::thread([held, manager, fetch = options.fetch, stop = fetcher.stop,
                                  done = fetcher.done, name, type = options.type,
                                  version = options.version] {
      auto path = fetch(type, version, stop);
      if (!path && path.error().kind == ElfError::Kind::NoAddress) {
        // Nothing was tried: no failure, said once per process.
        static std::atomic<bool> said{false};
        if (!said.exchange(true)) {
          KIVO_INFO(kTarget,
                    "[{}] No firmware web address set (KIVO_FIRMWARE_API_BASE): device logs are "
                    "saved but not decoded",
                    name);
        }
      } else if (!path) {
        // A request aborted because the capture ended is no failure to report.
        if (!(stop.is_cancelled() && path.error().kind == ElfError::Kind::Network)) {
          KIVO_WARN(kTarget, "[{}] Failed to download ELF for {} v{}: {}. Logs saved but not decoded.",
                    name, type, version, path.error().message());
        }
      } else if (auto decoder = DeviceLogDecoder::from_elf_file(*path); !decoder) {
        KIVO_WARN(kTarget, "[{}] Failed to parse ELF: {}. Logs saved but not decoded.", name,
                  decoder.error().message());
        // A broken cache file would fail every later load: drop it.
        std::error_code remove_ec;
        std::filesystem::remove(*path, remove_ec);
      } else {
        manager->set_decoder(std::make_shared<const DeviceLogDecoder>(std::move(*decoder)));
        KIVO_INFO(kTarget, "[{}] ELF loaded, device log decoding enabled", name);
      }
      {
        std::lock_guard lock(held->mutex);
        for (auto& [timestamp, data] : held->frames) {
          decode_and_log(*manager, name, timestamp, data);
        }
        held->frames.clear();
        held->pending = false;
      }
      done.cancel();
    });
  };

  for (;;) {
    auto next = co_await (source->next() || cancel.cancelled());
    if (next.index() == 1) {
      KIVO_INFO(kTarget, "[{}] Device log subscription cancelled (restart or disconnect)", name);
      break;
    }
    StreamItem item = std::get<0>(std::move(next));
    if (item.kind == StreamItem::Kind::Closed) {
      // Asserted by tests: the end of a capture at disconnect.
      KIVO_INFO(kTarget, "[{}] Device log ended (disconnected)", name);
      break;
    }
    if (item.kind == StreamItem::Kind::Error) {
      KIVO_DEBUG(kTarget, "[{}] Log recv error: {}", name, item.error);
      continue;
    }
    ++counter;
    KIVO_DEBUG(kTarget, "[{}] Received raw log data: {} bytes (frame #{})", name,
               item.frame.size(), counter);
    auto frame = parse_log_frame(item.frame);
    if (!frame) {
      std::span<const std::uint8_t> head(item.frame.data(),
                                         std::min<std::size_t>(32, item.frame.size()));
      KIVO_WARN(kTarget, "[{}] Failed to parse log frame ({} bytes): [{}]", name, item.frame.size(),
                fmt::join(head, ", "));
      continue;
    }
    KIVO_DEBUG(kTarget, "[{}] Parsed log frame: timestamp={}, data_len={}", name,
               frame->timestamp, frame->data.size());
    if (raw) {
      if (auto written = raw->append(*frame); !written) {
        KIVO_WARN(kTarget, "[{}] Failed to write log frame: {}", name, written.error());
      }
    }
    if (!tried) {
      tried = true;
      if (!manager->has_decoder()) start_fetch();
    }
    {
      std::lock_guard lock(held->mutex);
      if (held->pending) {
        if (held->frames.size() >= options.max_held_frames) held->frames.pop_front();
        held->frames.emplace_back(frame->timestamp,
                                  std::vector<std::uint8_t>(frame->data.begin(), frame->data.end()));
        continue;
      }
    }
    decode_and_log(*manager, name, frame->timestamp, frame->data);
  }
  if (fetcher.thread.joinable()) {
    fetcher.stop.cancel();
    co_await fetcher.done.cancelled();
  }
  KIVO_DEBUG(kTarget, "[{}] Log subscription task ended", name);
}

}  // namespace kivo::sdk::log
