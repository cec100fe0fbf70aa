#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/awaitable.hpp"
#include "base/cancel.hpp"
#include "sdk/log/device_log_decoder.hpp"
#include "sdk/log/elf_manager.hpp"

/// Capture of a device's firmware log stream: raw daily file, symbol file
/// loading and decoded lines in the SDK log.
namespace kivo::sdk::log {

/// Why a record was not written to the raw log file.
struct RawLogWriteError {
  using IsDisplayError = void;
  /// The data length of a frame longer than a record holds (65535); 0 for
  /// a failed write.
  std::size_t oversized = 0;
  /// The system's error of a failed write.
  std::error_code os;

  std::string message() const;
};

/// "device_<local %Y-%m-%d>.bin", opened for appending. Each record goes out
/// in one write, so devices and processes sharing the file never interleave
/// inside a record.
class RawLogFile {
 public:
  /// Fails with the system's error.
  [[nodiscard]] static std::expected<RawLogFile, std::error_code> open(
      const std::filesystem::path& dir, std::time_t now);
  RawLogFile(RawLogFile&& other) noexcept;
  RawLogFile& operator=(RawLogFile&&) = delete;
  ~RawLogFile();

  [[nodiscard]] std::expected<void, RawLogWriteError> append(const LogFrame& frame);
  const std::filesystem::path& path() const { return path_; }

 private:
  RawLogFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

/// A decoded line kept for replay.
struct DeviceLogEntry {
  std::string level;
  std::string message;
  std::uint64_t timestamp = 0;
};

/// Per serial number, shared by every connection of that serial number.
class DeviceLogManager {
 public:
  static constexpr std::size_t kReplayCapacity = 128;

  explicit DeviceLogManager(std::filesystem::path log_dir);

  /// `.kivo/logs` under the home directory.
  const std::filesystem::path& log_dir() const { return log_dir_; }

  /// Builds a decoder from `elf_path` and puts it in the slot, replacing any.
  [[nodiscard]] std::expected<void, DecoderError> set_decoder_from_file(
      const std::filesystem::path& elf_path);
  void set_decoder(std::shared_ptr<const DeviceLogDecoder> decoder);
  bool has_decoder() const;
  /// Decodes with the slot's decoder, whole under the slot's lock; nothing
  /// when the slot is empty.
  [[nodiscard]] std::optional<std::expected<DecodedFrame, DecoderError>> decode(
      std::span<const std::uint8_t> data) const;

  /// Adds an entry, dropping the oldest when 128 are held.
  void push_entry(DeviceLogEntry entry);
  std::vector<DeviceLogEntry> replay() const;

  /// Empties the replay store (every start and disconnect).
  void reset();

  /// Stores a fresh token for a new capture task and cancels the previous
  /// task's token, if any.
  base::CancellationToken begin_task();

 private:
  std::filesystem::path log_dir_;
  mutable std::mutex decoder_mutex_;
  std::shared_ptr<const DeviceLogDecoder> decoder_;
  mutable std::mutex replay_mutex_;
  std::deque<DeviceLogEntry> replay_;
  std::mutex task_mutex_;
  std::optional<base::CancellationToken> task_;
};

/// The process-wide manager of a serial number, created on first use.
std::shared_ptr<DeviceLogManager> device_log_manager(const std::string& serial);

/// Type and version of a device for its symbol file: the first four bytes of
/// the serial number when they end a character (else "UNKN"), and the
/// firmware version; "UNKN" and "0.0.0" without device information.
struct FirmwareIdentity {
  std::string type;
  std::string version;
};
FirmwareIdentity firmware_identity(const std::optional<std::string>& serial,
                                   const std::optional<std::string>& firmware_version);

/// What the device's log stream yields next.
struct StreamItem {
  enum class Kind : std::uint8_t { Frame, Closed, Error };
  Kind kind = Kind::Closed;
  std::vector<std::uint8_t> frame;
  /// Error: the stream error's text.
  std::string error;
};

/// Where a source that pushes hands its items: on the thread that produces
/// them, one call at a time and in order.
class LogItemSink {
 public:
  virtual ~LogItemSink() = default;
  /// One frame as the stream delivered it.
  virtual void on_frame(std::span<const std::uint8_t> frame) = 0;
  /// A stream error other than its end (a lag among them), by its text.
  virtual void on_error(std::string_view text) = 0;
  /// The stream's channel closed: no item follows.
  virtual void on_closed() = 0;
};

/// The device's `log` stream. The capture cancels a pending `next` when its
/// token fires, so a cancelled wait must leave its item for the next call.
class LogStreamSource {
 public:
  virtual ~LogStreamSource() = default;
  virtual base::Awaitable<StreamItem> next() = 0;
  /// Hands every item to `sink` from now on, on the thread that produces it,
  /// instead of waiting for `next`: no thread hand-off per frame. Releasing
  /// the source ends the calls (one under way completes). False, and nothing
  /// changes, for a source that only waits to be asked.
  virtual bool push_to(std::shared_ptr<LogItemSink> sink) {
    (void)sink;
    return false;
  }
};

/// Obtains the symbol file of (type, version); blocking, run on its own
/// thread; `cancel` aborts it.
using ElfFetcher = std::function<std::expected<std::filesystem::path, ElfError>(
    const std::string& type, const std::string& version, const base::CancellationToken& cancel)>;

/// What a device log capture needs: the device's name, type and firmware
/// version, how to fetch the symbol file, the clock of the file name. A
/// plain value copied into the capture.
struct CaptureOptions {
  std::string device_name;
  std::string type;
  std::string version;
  /// Default: an `ElfManager` with `default_elf_manager_options()`.
  ElfFetcher fetch;
  /// Date of the raw file's name.
  std::function<std::time_t()> now;
  /// Frames held while the symbol file is being fetched; older ones are
  /// dropped from decoding (they are in the raw file already).
  std::size_t max_held_frames = 1024;
};

/// Runs one capture until the stream ends or `cancel` fires: appends every
/// well-formed frame to the raw file, fetches the symbol file once on its
/// own thread (holding frames meanwhile) and logs decoded lines. Frames of a
/// source that pushes are handled on the thread that produces them, so the
/// capture itself only waits for its end. Returns once the fetch thread has
/// ended too.
base::Awaitable<void> capture_device_log(std::shared_ptr<LogStreamSource> source,
                                         std::shared_ptr<DeviceLogManager> manager,
                                         base::CancellationToken cancel, CaptureOptions options);

}  // namespace kivo::sdk::log
