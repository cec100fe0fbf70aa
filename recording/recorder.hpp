#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "recording/clock.hpp"
#include "recording/config.hpp"
#include "recording/error.hpp"
#include "recording/handle.hpp"
#include "recording/source.hpp"

namespace kivo::recording {

namespace testing {
struct TopicRecorderAccess;
}

/// Where a channel's stream lives.
enum class ChannelScope : std::uint8_t {
  /// A resource of one connected device, named by its serial number.
  Device = 0,
  /// A global resource of the SDK, merged over every device offering it.
  Global = 1,
};

/// One channel to record.
struct ChannelConfig {
  /// MCAP topic as configured (a leading "/" is added in the file); unique
  /// within one recorder.
  std::string topic;
  /// Resource path subscribed; absent: the topic.
  std::optional<std::string> resource;
  /// Serial number of the device; required for Device scope.
  std::optional<std::string> device_sn;
  /// Expected frame rate in Hz; 0 when unknown.
  std::uint32_t expected_rate_hz = 0;
  /// Schema type id of the stream's payload type.
  std::uint16_t schema_id = 0;
  ChannelScope scope = ChannelScope::Device;

  /// The path subscribed: `resource`, else `topic`.
  const std::string& subscribed_path() const { return resource ? *resource : topic; }
};

/// Opens the source of each channel for a start: the device-scoped and the
/// global recording dispatch over the devices handed to the start. The SDK
/// layer implements it; the recorder cannot see devices itself.
class SourceOpener {
 public:
  virtual ~SourceOpener() = default;
  /// Serial numbers of the devices handed to the start (for the metadata).
  virtual std::vector<std::string> device_serials() const = 0;
  /// Whether the device `sn` was handed to the start (exact text match).
  virtual bool has_device(std::string_view sn) const = 0;
  /// The source of `path` on the device `sn` (one `has_device` accepted).
  [[nodiscard]] virtual RecordingResult<std::unique_ptr<RecordingSource>> open_device(
      std::string_view sn, std::uint16_t schema_id, std::string_view path) = 0;
  /// The source of the global resource `resource`.
  [[nodiscard]] virtual RecordingResult<std::unique_ptr<RecordingSource>> open_global(
      std::uint16_t schema_id, std::string_view resource) = 0;
};

/// Capacity of a recording's frame channel, in frames.
inline constexpr std::size_t kFrameChannelCapacity = 4096;
/// Capacity of the control channel from the handle to the encoder.
inline constexpr std::size_t kControlChannelCapacity = 8;
/// Capacity of the alert channel.
inline constexpr std::size_t kAlertChannelCapacity = 64;

/// What a start may be given besides its configuration (tests).
struct StartOptions {
  /// Clock of the channel tasks, the encoder and the metadata's start time;
  /// must outlive the recording's tasks.
  const Clock* clock = &SystemClock::instance();
};

/// A recorder configuration: compression, chunk size and the channels in
/// registration order. Starting it does not change it; each start opens a
/// new, independent recording into its own file. Not thread-safe for
/// concurrent `add_channel`; `start` only reads.
class TopicRecorder {
 public:
  /// Default MCAP chunk size: 4 MiB.
  static constexpr std::uint64_t kDefaultChunkSize = 4 * 1024 * 1024;

  explicit TopicRecorder(Compression compression = Compression::Lz4,
                         std::uint64_t chunk_size = kDefaultChunkSize)
      : compression_(compression), chunk_size_(chunk_size) {}

  /// Validates `config` and appends it: Device scope needs a serial number,
  /// and the topic must not be registered yet ("duplicate channel: {}").
  [[nodiscard]] RecordingResult<void> add_channel(ChannelConfig config);

  /// Starts a recording into `output_path` (created or truncated; a
  /// relative path is relative to the working directory; no directory is
  /// made): registers every channel in the file, opens its source through
  /// `opener`, writes the "recording_info" metadata and spawns one channel
  /// recorder task per channel and the encoder task on `runtime`. Never
  /// waits for the tasks. On an error after the file was created the file
  /// stays, finished, holding the channels registered so far; the sources
  /// already opened are released. Target `kivo_recording::recorder`.
  [[nodiscard]] RecordingResult<RecordingHandle> start(const std::string& output_path,
                                                       SourceOpener& opener, base::Runtime& runtime,
                                                       const StartOptions& options = {}) const;

  const std::vector<ChannelConfig>& channels() const { return channels_; }
  Compression compression() const { return compression_; }
  std::uint64_t chunk_size() const { return chunk_size_; }

 private:
  // Tests reach past `add_channel` to check the start's own validation.
  friend struct testing::TopicRecorderAccess;

  std::vector<ChannelConfig> channels_;
  Compression compression_;
  std::uint64_t chunk_size_;
};

}  // namespace kivo::recording
