#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recording/config.hpp"
#include "recording/error.hpp"

namespace kivo::recording {

namespace mcap {
class Writer;
}

/// The recording's single owner of its MCAP writer. Log target
/// `kivo_recording::encoder`. Not thread-safe: owned by the encoder task.
class McapEncoder {
 public:
  /// Creates the file (truncating an existing one) and writes magic and
  /// header. A file that a live encoder of this process is still writing is
  /// refused before anything is truncated (EBUSY).
  [[nodiscard]] static RecordingResult<McapEncoder> create(const std::string& output_path,
                                                           Compression compression,
                                                           std::uint64_t chunk_size);
  McapEncoder(McapEncoder&&) noexcept;
  McapEncoder& operator=(McapEncoder&&) noexcept;
  /// Finishes an unfinished writer, ignoring errors: the file on disk is a
  /// closed MCAP file once the encoder is gone.
  ~McapEncoder();

  /// Registers the schema and channel of a configured topic; returns the
  /// channel id.
  [[nodiscard]] RecordingResult<std::uint16_t> ensure_channel(std::string_view topic,
                                                              std::span<const std::uint8_t> schema);
  [[nodiscard]] RecordingResult<void> write_metadata(
      std::string_view name, const std::vector<std::pair<std::string, std::string>>& entries);
  /// Writes one message; its sequence is the low 32 bits of `frames_written`.
  [[nodiscard]] RecordingResult<void> write_frame(std::uint16_t channel_id, std::uint64_t log_time,
                                                  std::uint64_t publish_time,
                                                  std::span<const std::uint8_t> data);
  /// Finishes the file; returns (file size in bytes, messages written). A
  /// second call does nothing and returns the same figures.
  [[nodiscard]] RecordingResult<std::pair<std::uint64_t, std::uint64_t>> finish();

  std::uint64_t frames_written() const { return frames_written_; }
  const std::string& output_path() const { return output_path_; }

  /// "/" + topic unless it already begins with "/".
  static std::string mcap_topic(std::string_view topic);

 private:
  McapEncoder(std::unique_ptr<mcap::Writer> writer, std::string path, std::uint64_t dev,
              std::uint64_t ino);
  void release_file();

  std::unique_ptr<mcap::Writer> writer_;
  std::string output_path_;
  std::uint64_t frames_written_ = 0;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  bool registered_ = false;
  std::uint64_t finished_size_ = 0;
  std::optional<RecordingError> finish_error_;  // a failed finish keeps failing
};

}  // namespace kivo::recording
