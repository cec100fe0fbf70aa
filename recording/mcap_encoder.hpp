#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recording/clock.hpp"
#include "recording/config.hpp"
#include "recording/error.hpp"

namespace kivo::recording {

namespace mcap {
class Writer;
}

/// The recording's single owner of its MCAP writer. Log target
/// `kivo_recording::encoder`. Not thread-safe: owned by the encoder task.
///
/// A chunk closes when it reaches the chunk size or, at the latest, once it
/// has been open for `kMaxChunkAge`: a process that dies loses about a
/// second of frames, never the whole chunk. The header, schemas, channels
/// and metadata reach the file as they are written.
class McapEncoder {
 public:
  /// How long a chunk stays open at most: a frame whose log time is this
  /// far past the chunk's first one closes it, and so does
  /// `close_chunk_if_due` once the chunk is this old on the monotonic clock.
  static constexpr std::chrono::seconds kMaxChunkAge{1};
  static constexpr auto kMaxChunkAgeNs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxChunkAge).count());

  /// Creates the file (truncating an existing one) and writes magic and
  /// header. A file that a live encoder of this process is still writing is
  /// refused before anything is truncated (EBUSY). `clock` times the chunks
  /// and must outlive the encoder.
  [[nodiscard]] static RecordingResult<McapEncoder> create(
      const std::string& output_path, Compression compression, std::uint64_t chunk_size,
      const Clock& clock = SystemClock::instance());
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
  /// Once the file failed (see `failure`) it returns that error at once and
  /// logs nothing: whoever sees the failure first reports it.
  [[nodiscard]] RecordingResult<void> write_frame(std::uint16_t channel_id, std::uint64_t log_time,
                                                  std::uint64_t publish_time,
                                                  std::span<const std::uint8_t> data);
  /// Closes the open chunk once it is `kMaxChunkAge` old; the periodic
  /// check of a recording whose frames pause. Fails, without logging, only
  /// with the file's failure.
  [[nodiscard]] RecordingResult<void> close_chunk_if_due();
  /// The error that stopped the file being written (a full disk, an I/O
  /// error), once one did; none while the file takes frames.
  const RecordingError* failure() const { return failure_ ? &*failure_ : nullptr; }
  /// Finishes the file; returns (file size in bytes, messages written). A
  /// second call does nothing and returns the same figures.
  [[nodiscard]] RecordingResult<std::pair<std::uint64_t, std::uint64_t>> finish();

  std::uint64_t frames_written() const { return frames_written_; }
  const std::string& output_path() const { return output_path_; }

  /// "/" + topic unless it already begins with "/".
  static std::string mcap_topic(std::string_view topic);

 private:
  McapEncoder(std::unique_ptr<mcap::Writer> writer, std::string path, std::uint64_t dev,
              std::uint64_t ino, const Clock& clock);
  void release_file();
  /// Keeps a failure of the writer that stops the file for good.
  RecordingError writer_failed(std::string text);

  std::unique_ptr<mcap::Writer> writer_;
  std::string output_path_;
  std::uint64_t frames_written_ = 0;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  bool registered_ = false;
  std::uint64_t finished_size_ = 0;
  std::optional<RecordingError> finish_error_;  // a failed finish keeps failing
  const Clock* clock_;
  std::chrono::steady_clock::time_point chunk_opened_at_{};
  std::uint64_t chunk_first_log_time_ = 0;
  std::optional<RecordingError> failure_;
};

}  // namespace kivo::recording
