/*
 * Captures a device's log stream into a raw file and, once a symbol file is loaded, into decoded
 * log lines. `capture_device_log` passes items to a `Capture`, either by letting the source push
 * them or by asking for them one by one. The capture writes each parsed frame to the raw file
 * first, then queues it while the fetch thread runs or decodes it through the `DeviceLogManager`.
 * That manager is shared by serial number, so a decoder loaded by one capture serves later ones.
 * Shutdown has a fixed order: mark the capture done, release the source, stop and join the fetch
 * thread, close the file.
 */
#include "sdk/log/device_log.hpp"

#include <atomic>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <thread>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/async.hpp"
#include "base/atomic_file.hpp"
#include "base/fd_write.hpp"
#include "base/log.hpp"
#include "sdk/log/sdk_logger.hpp"

namespace kivo::sdk::log {

namespace {

// Target of the capture's own messages; decoded device lines go out under "device_log" instead.
constexpr const char* kTarget = "kivo_sdk::device";

}  // namespace

// A nonzero `oversized` means the frame was refused before any write, so `os` holds no error then.
std::string RawLogWriteError::message() const {
  if (oversized != 0) return fmt::format("data length {} exceeds u16::MAX (65535)", oversized);
  return os.message();
}

std::expected<RawLogFile, std::error_code> RawLogFile::open(const std::filesystem::path& dir,
                                                            std::time_t now) {
  auto file = open_dated_log_file(dir, "device", ".bin", now);
  if (file.fd < 0) return std::unexpected(std::error_code(file.error, std::system_category()));
  return RawLogFile(file.fd, std::move(file.path));
}

// Leaves -1 behind, so the moved-from object's destructor does not close the descriptor that now
// belongs to this one.
RawLogFile::RawLogFile(RawLogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RawLogFile::~RawLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, RawLogWriteError> RawLogFile::append(const LogFrame& frame) {
  // Checked before the record is built: 65535 bytes still pass, 65536 are refused and nothing
  // reaches the file.
  if (frame.data.size() > 65535) return std::unexpected(RawLogWriteError{frame.data.size(), {}});
  auto record = log_record(frame);
  // One write per record: with O_APPEND the record lands whole at the end.
  if (auto written = base::write_all(fd_, record); !written) {
    return std::unexpected(
        RawLogWriteError{0, std::error_code(written.error(), std::system_category())});
  }
  return {};
}

DeviceLogManager::DeviceLogManager(std::filesystem::path log_dir) : log_dir_(std::move(log_dir)) {}

// The file is read and parsed before the slot's lock is taken, so decoding goes on meanwhile. On
// failure the previous decoder stays in place.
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

// The outer optional tells whether there is a decoder, the inner expected whether it could read
// the frame. Since the lock is held throughout, `set_decoder` waits for a decode under way.
std::optional<std::expected<DecodedFrame, DecoderError>> DeviceLogManager::decode(
    std::span<const std::uint8_t> data) const {
  std::lock_guard lock(decoder_mutex_);
  if (!decoder_) return std::nullopt;
  return decoder_->decode(data);
}

void DeviceLogManager::push_entry(DeviceLogEntry entry) {
  std::lock_guard lock(replay_mutex_);
  // Makes room before adding, so the store never exceeds its capacity.
  if (replay_.size() >= kReplayCapacity) replay_.pop_front();
  replay_.push_back(std::move(entry));
}

std::vector<DeviceLogEntry> DeviceLogManager::replay() const {
  std::lock_guard lock(replay_mutex_);
  return {replay_.begin(), replay_.end()};
}

// Clears only the replay entries; the decoder and the current task's token stay.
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
  // Cancelled after the lock is released, so nothing the cancellation sets off runs under
  // `task_mutex_`. The exchange hands each earlier token to exactly one caller, even when two
  // tasks begin at once.
  if (previous) previous->cancel();
  return fresh;
}

std::shared_ptr<DeviceLogManager> device_log_manager(const std::string& serial) {
  static std::mutex state_lock;
  static std::map<std::string, std::shared_ptr<DeviceLogManager>> managers;
  // Covers both lookup and creation, so two first callers with the same serial number get the same
  // manager. Entries are not removed, so a manager lives on between connections.
  std::lock_guard lock(state_lock);
  auto& slot = managers[serial];
  if (!slot) slot = std::make_shared<DeviceLogManager>(log_dir());
  return slot;
}

FirmwareIdentity firmware_identity(const std::optional<std::string>& serial,
                                   const std::optional<std::string>& firmware_version) {
  if (!serial || !firmware_version) return {"UNKN", "0.0.0"};
  const std::string& sn = *serial;
  // The cut after four bytes is clean when the string ends there or the fifth byte is no UTF-8
  // continuation byte (binary 10xxxxxx). "ABCD12" gives "ABCD"; "ABC" followed by a two-byte
  // character would be split and gives "UNKN", as does a shorter serial number. The version is
  // kept in either case.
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
  // Set from `start_fetch` until the fetch thread has worked through the queue; while it is set,
  // new frames are queued behind the older ones.
  bool pending = false;
  // Timestamp and a copy of the data, since a frame's bytes are only borrowed while it is being
  // handled.
  std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> frames;
};

// The symbol-file fetch of one capture. The capture waits for `done` without
// blocking its runtime thread; the destructor covers an aborted capture.
struct FetchThread {
  std::thread thread;
  base::CancellationToken stop;
  base::CancellationToken done;

  // Destroying a joinable `std::thread` ends the process, so it must be joined here. Cancelling
  // first keeps the blocking join short; after `finish` there is nothing left to join.
  ~FetchThread() {
    stop.cancel();
    if (thread.joinable()) thread.join();
  }
};

// What one capture does with each item of its stream, on whichever thread
// hands it over: the task's own (a source it asks) or the producer's (a
// source that pushes). Done once the stream ended or the capture was
// cancelled; later items are ignored.
class Capture final : public LogItemSink {
 public:
  // `options.now` must be set, as it is called here. A directory or file that cannot be opened is
  // only warned about: `raw_` stays empty and the capture goes on to decode. `name_` reads the
  // member `options_`, which is declared before it and so already filled.
  Capture(std::shared_ptr<DeviceLogManager> manager, CaptureOptions options,
          const base::CancellationToken& cancel)
      : manager_(std::move(manager)),
        options_(std::move(options)),
        name_(options_.device_name),
        fetcher_{{}, cancel.child(), {}} {
    std::error_code ec;
    base::create_private_directories(manager_->log_dir(), ec);
    if (ec) {
      KIVO_WARN(kTarget, "[{}] Failed to open log file: {}", name_, ec.message());
    } else if (auto file = RawLogFile::open(manager_->log_dir(), options_.now()); !file) {
      KIVO_WARN(kTarget, "[{}] Failed to open log file: {}", name_, file.error().message());
    } else {
      raw_.emplace(std::move(*file));
      KIVO_DEBUG(kTarget, "[{}] Log file opened: {}", name_, raw_->path().string());
    }
    KIVO_INFO(kTarget, "[{}] Device log load started (type={}, version={})", name_, options_.type,
              options_.version);
  }

  void on_frame(std::span<const std::uint8_t> frame) override {
    // Held while the frame is handled, so `cancel` and `finish` wait for a frame under way on
    // another thread.
    std::lock_guard lock(mutex_);
    if (!done_) frame_locked(frame);
  }
  void on_error(std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (!done_) KIVO_DEBUG(kTarget, "[{}] Log recv error: {}", name_, text);
  }
  void on_closed() override {
    std::lock_guard lock(mutex_);
    if (done_) return;
    // Asserted by tests: the end of a capture at disconnect.
    KIVO_INFO(kTarget, "[{}] Device log ended (disconnected)", name_);
    done_ = true;
    // Used as a signal, not a request to stop: it completes the wait in `ended`.
    ended_.cancel();
  }

  /// The capture's token fired: ends it unless the stream ended first.
  void cancel() {
    // Does not fire `ended_`, because the caller is the one that would be waiting for it. If the
    // stream closed first, its end has been logged and this does nothing.
    std::lock_guard lock(mutex_);
    if (done_) return;
    KIVO_INFO(kTarget, "[{}] Device log subscription cancelled (restart or disconnect)", name_);
    done_ = true;
  }

  /// Completes once the stream ended.
  asio::awaitable<void> ended() { return ended_.cancelled(); }

  /// Waits for the fetch thread, if one runs, and lets go of the raw file;
  /// after `cancel` or the end.
  asio::awaitable<void> finish() {
    // Read without `mutex_`: `done_` is already set, so no later frame can start the thread.
    if (fetcher_.thread.joinable()) {
      fetcher_.stop.cancel();
      // Waiting for `done` first leaves the join only the thread's last moments; a direct join
      // would block the runtime thread for the rest of the fetch.
      co_await fetcher_.done.cancelled();
      fetcher_.thread.join();
    }
    std::lock_guard lock(mutex_);
    raw_.reset();
  }

 private:
  // Caller holds `mutex_` and the capture is not done.
  void frame_locked(std::span<const std::uint8_t> bytes) {
    ++counter_;
    KIVO_DEBUG(kTarget, "[{}] Received raw log data: {} bytes (frame #{})", name_, bytes.size(),
               counter_);
    // A frame that cannot be parsed still counts in `counter_`, but it is neither written to the
    // raw file nor able to start the fetch.
    auto frame = parse_log_frame(bytes);
    if (!frame) {
      auto head = bytes.first(std::min<std::size_t>(32, bytes.size()));
      KIVO_WARN(kTarget, "[{}] Failed to parse log frame ({} bytes): [{}]", name_, bytes.size(),
                fmt::join(head, ", "));
      return;
    }
    KIVO_DEBUG(kTarget, "[{}] Parsed log frame: timestamp={}, data_len={}", name_,
               frame->timestamp, frame->data.size());
    // Comes before any decoding, so frames later dropped from the queue or not decodable are still
    // recorded. A failed write does not stop the frame from being decoded.
    if (raw_) {
      if (auto written = raw_->append(*frame); !written) {
        KIVO_WARN(kTarget, "[{}] Failed to write log frame: {}", name_, written.error().message());
      }
    }
    // Decided once per capture, at the first parsed frame; a failed fetch is not repeated. With a
    // decoder left by an earlier capture no thread is started.
    if (!tried_) {
      tried_ = true;
      if (!manager_->has_decoder()) start_fetch();
    }
    {
      // Checking `pending` and queueing under one lock keeps the order: a frame either joins the
      // queue before it is drained or waits until the older frames are decoded.
      std::lock_guard lock(held_->mutex);
      if (held_->pending) {
        if (held_->frames.size() >= options_.max_held_frames) held_->frames.pop_front();
        held_->frames.emplace_back(frame->timestamp, std::vector<std::uint8_t>(frame->data.begin(),
                                                                               frame->data.end()));
        return;
      }
    }
    decode_and_log(*manager_, name_, frame->timestamp, frame->data);
  }

  void start_fetch() {
    // Set before the thread exists, so it needs no lock, and the frame that started the fetch is
    // itself queued.
    held_->pending = true;
    // The thread gets copies and shared pointers, never `this`, and does not take `mutex_`.
    fetcher_.thread = std::thread([held = held_, manager = manager_, fetch = options_.fetch,
                                   stop = fetcher_.stop, done = fetcher_.done, name = name_,
                                   type = options_.type, version = options_.version] {
      auto path = fetch(type, version, stop);
      if (!path && path.error().kind == ElfError::Kind::NoAddress) {
        // Nothing was tried: no failure, said once per process.
        static std::atomic<bool> said{false};
        // `exchange` returns the old value, so only the first thread to get here logs the line.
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
        // Must precede the draining below, or the held frames would find an empty slot and be
        // skipped.
        manager->set_decoder(std::make_shared<const DeviceLogDecoder>(std::move(*decoder)));
        KIVO_INFO(kTarget, "[{}] ELF loaded, device log decoding enabled", name);
      }
      {
        // Held for the whole drain, so a live frame waits here. This also runs after a failed
        // fetch, where it empties the queue and ends the holding.
        std::lock_guard lock(held->mutex);
        for (auto& [timestamp, data] : held->frames) {
          decode_and_log(*manager, name, timestamp, data);
        }
        held->frames.clear();
        held->pending = false;
      }
      // Comes last, when the queue is settled, because `finish` joins the thread as soon as this
      // fires.
      done.cancel();
    });
  }

  std::shared_ptr<DeviceLogManager> manager_;
  CaptureOptions options_;
  std::string name_;
  // Guards the file, the counter and both flags. It is taken before `held_->mutex`, never after
  // it.
  std::mutex mutex_;
  std::optional<RawLogFile> raw_;
  std::shared_ptr<HeldFrames> held_ = std::make_shared<HeldFrames>();
  FetchThread fetcher_;
  std::uint64_t counter_ = 0;
  bool tried_ = false;
  bool done_ = false;
  base::CancellationToken ended_;
};

}  // namespace

asio::awaitable<void> capture_device_log(std::shared_ptr<LogStreamSource> source,
                                         std::shared_ptr<DeviceLogManager> manager,
                                         base::CancellationToken cancel, CaptureOptions options) {
  using namespace asio::experimental::awaitable_operators;
  // Copied now because `options` is moved into the capture, while the closing message still needs
  // the name.
  const std::string name = options.device_name;
  if (!options.now) options.now = [] { return std::time(nullptr); };
  if (!options.fetch) {
    // Shared, so each copy of the fetch function, including the one in the fetch thread, keeps the
    // `ElfManager` alive.
    auto elf = std::make_shared<ElfManager>(default_elf_manager_options());
    options.fetch = [elf](const std::string& type, const std::string& version,
                          const base::CancellationToken& token) {
      return elf->get_elf(type, version, token);
    };
  }
  // Shared ownership, since a pushing source receives the capture as its sink.
  auto capture = std::make_shared<Capture>(std::move(manager), std::move(options), cancel);
  if (source->push_to(capture)) {
    // The frames are handled where they arrive; this waits, once.
    auto raced = co_await (cancel.cancelled() || capture->ended());
    // Index 0 means the token fired first. Otherwise `on_closed` has already marked the capture
    // done.
    if (raced.index() == 0) capture->cancel();
  } else {
    for (;;) {
      auto next = co_await (source->next() || cancel.cancelled());
      // The operands are the other way round from the wait above: here index 1 is the cancellation
      // and index 0 the item.
      if (next.index() == 1) {
        capture->cancel();
        break;
      }
      StreamItem item = std::get<0>(std::move(next));
      if (item.kind == StreamItem::Kind::Closed) {
        capture->on_closed();
        break;
      }
      if (item.kind == StreamItem::Kind::Error) {
        capture->on_error(item.error);
      } else {
        capture->on_frame(item.frame);
      }
    }
  }
  // Released first: a pushing source stops calling the capture.
  source.reset();
  // Both branches have marked the capture done by now, as `finish` requires.
  co_await capture->finish();
  KIVO_DEBUG(kTarget, "[{}] Log subscription task ended", name);
}

}  // namespace kivo::sdk::log
