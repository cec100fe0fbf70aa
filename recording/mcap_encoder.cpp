#include "recording/mcap_encoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "recording/mcap/writer.hpp"

namespace kivo::recording {

namespace {

constexpr std::string_view kTarget = "kivo_recording::encoder";

// Files that live encoders of this process are writing, by (device, inode):
// creating one of them again would truncate a running recording.
std::mutex g_live_mutex;
std::set<std::pair<std::uint64_t, std::uint64_t>>& live_files() {
  static auto* files = new std::set<std::pair<std::uint64_t, std::uint64_t>>();
  return *files;
}

mcap::ChunkCompression to_chunk(Compression c) {
  switch (c) {
    case Compression::Lz4: return mcap::ChunkCompression::Lz4;
    case Compression::Zstd: return mcap::ChunkCompression::Zstd;
    case Compression::None: return mcap::ChunkCompression::None;
  }
  return mcap::ChunkCompression::None;
}

RecordingError io_error(int err) { return RecordingError::io({err, std::generic_category()}); }

// A call after the writer was finished or dropped: the writer's own refusal.
RecordingError closed_error() {
  return RecordingError::mcap_write(mcap::WriterError::closed().message());
}

}  // namespace

std::string McapEncoder::mcap_topic(std::string_view topic) {
  if (topic.starts_with('/')) return std::string(topic);
  return "/" + std::string(topic);
}

McapEncoder::McapEncoder(std::unique_ptr<mcap::Writer> writer, std::string path,
                         std::uint64_t dev, std::uint64_t ino, const Clock& clock)
    : writer_(std::move(writer)), output_path_(std::move(path)), dev_(dev), ino_(ino),
      registered_(true), clock_(&clock) {}

McapEncoder::McapEncoder(McapEncoder&& o) noexcept
    : writer_(std::move(o.writer_)), output_path_(std::move(o.output_path_)),
      frames_written_(o.frames_written_), dev_(o.dev_), ino_(o.ino_),
      registered_(std::exchange(o.registered_, false)), finished_size_(o.finished_size_),
      finish_error_(std::move(o.finish_error_)), clock_(o.clock_),
      chunk_opened_at_(o.chunk_opened_at_), chunk_first_log_time_(o.chunk_first_log_time_),
      failure_(std::move(o.failure_)) {}

McapEncoder& McapEncoder::operator=(McapEncoder&& o) noexcept {
  if (this != &o) {
    if (writer_) static_cast<void>(writer_->close());
    release_file();
    writer_ = std::move(o.writer_);
    output_path_ = std::move(o.output_path_);
    frames_written_ = o.frames_written_;
    dev_ = o.dev_;
    ino_ = o.ino_;
    registered_ = std::exchange(o.registered_, false);
    finished_size_ = o.finished_size_;
    finish_error_ = std::move(o.finish_error_);
    clock_ = o.clock_;
    chunk_opened_at_ = o.chunk_opened_at_;
    chunk_first_log_time_ = o.chunk_first_log_time_;
    failure_ = std::move(o.failure_);
  }
  return *this;
}

McapEncoder::~McapEncoder() {
  if (writer_) static_cast<void>(writer_->close());
  writer_.reset();
  release_file();
}

void McapEncoder::release_file() {
  if (!registered_) return;
  std::lock_guard lock(g_live_mutex);
  live_files().erase({dev_, ino_});
  registered_ = false;
}

RecordingResult<McapEncoder> McapEncoder::create(const std::string& output_path,
                                                 Compression compression,
                                                 std::uint64_t chunk_size, const Clock& clock) {
  int fd = -1;
  struct stat st {};
  {
    std::lock_guard lock(g_live_mutex);
    if (::stat(output_path.c_str(), &st) == 0 &&
        live_files().contains({static_cast<std::uint64_t>(st.st_dev),
                               static_cast<std::uint64_t>(st.st_ino)})) {
      KIVO_ERROR(kTarget, "failed to create MCAP file at {}: {}", output_path,
                 std::strerror(EBUSY));
      return std::unexpected(io_error(EBUSY));
    }
    fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      int err = errno;
      KIVO_ERROR(kTarget, "failed to create MCAP file at {}: {}", output_path,
                 std::strerror(err));
      return std::unexpected(io_error(err));
    }
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      KIVO_ERROR(kTarget, "failed to create MCAP file at {}: {}", output_path,
                 std::strerror(err));
      return std::unexpected(io_error(err));
    }
    live_files().insert({static_cast<std::uint64_t>(st.st_dev),
                         static_cast<std::uint64_t>(st.st_ino)});
  }
  mcap::WriterOptions options;
  options.compression = to_chunk(compression);
  options.chunk_size = chunk_size;
  auto writer = mcap::Writer::open(fd, std::move(options));
  McapEncoder enc(nullptr, output_path, static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino), clock);
  if (!writer) {
    KIVO_ERROR(kTarget, "failed to initialize MCAP writer: {}", writer.error().message());
    return std::unexpected(RecordingError::mcap_write(writer.error().message()));
  }
  enc.writer_ = std::move(*writer);
  return enc;
}

RecordingResult<std::uint16_t> McapEncoder::ensure_channel(std::string_view topic,
                                                           std::span<const std::uint8_t> schema) {
  auto mtopic = mcap_topic(topic);
  if (!writer_) return std::unexpected(closed_error());
  auto schema_id = writer_->add_schema(mtopic, "jsonschema", schema);
  if (!schema_id) {
    KIVO_ERROR(kTarget, "failed to add schema for topic '{}': {}", mtopic, schema_id.error().message());
    return std::unexpected(RecordingError::mcap_write(schema_id.error().message()));
  }
  auto channel_id = writer_->add_channel(*schema_id, mtopic, "json", {});
  if (!channel_id) {
    KIVO_ERROR(kTarget, "failed to add channel for topic '{}': {}", mtopic,
               channel_id.error().message());
    return std::unexpected(RecordingError::mcap_write(channel_id.error().message()));
  }
  KIVO_DEBUG(kTarget, "registered channel '{}' with channel_id={}, schema_id={}", mtopic,
             *channel_id, *schema_id);
  return *channel_id;
}

RecordingResult<void> McapEncoder::write_metadata(
    std::string_view name, const std::vector<std::pair<std::string, std::string>>& entries) {
  if (!writer_) return std::unexpected(closed_error());
  if (auto r = writer_->write_metadata(name, entries); !r) {
    KIVO_ERROR(kTarget, "failed to write metadata '{}': {}", name, r.error().message());
    return std::unexpected(RecordingError::mcap_write(r.error().message()));
  }
  KIVO_DEBUG(kTarget, "wrote metadata '{}' with {} entries", name, entries.size());
  return {};
}

RecordingResult<void> McapEncoder::write_frame(std::uint16_t channel_id, std::uint64_t log_time,
                                               std::uint64_t publish_time,
                                               std::span<const std::uint8_t> data) {
  if (!writer_) return std::unexpected(closed_error());
  if (failure_) return std::unexpected(*failure_);
  const bool opens_chunk = !writer_->chunk_open();
  auto seq = static_cast<std::uint32_t>(frames_written_ & 0xFFFFFFFFu);
  if (auto r = writer_->write_message(channel_id, seq, log_time, publish_time, data); !r) {
    if (writer_->failed()) return std::unexpected(writer_failed(r.error().message()));
    KIVO_ERROR(kTarget, "failed to write message to channel {} at log_time={}: {}", channel_id,
               log_time, r.error().message());
    return std::unexpected(RecordingError::mcap_write(r.error().message()));
  }
  // Under a steady stream the ticks that close old chunks may wait behind
  // the frames; the frames close them too, by their log times (no clock
  // read per frame). The ticks go by the monotonic clock.
  if (opens_chunk) {
    chunk_opened_at_ = clock_->monotonic();
    chunk_first_log_time_ = log_time;
  }
  if (writer_->chunk_open() && sat_sub(log_time, chunk_first_log_time_) >= kMaxChunkAgeNs) {
    if (auto r = writer_->close_chunk(); !r) return std::unexpected(writer_failed(r.error().message()));
  }
  ++frames_written_;
  return {};
}

RecordingResult<void> McapEncoder::close_chunk_if_due() {
  if (failure_) return std::unexpected(*failure_);
  if (!writer_ || !writer_->chunk_open()) return {};
  if (clock_->monotonic() - chunk_opened_at_ < kMaxChunkAge) return {};
  if (auto r = writer_->close_chunk(); !r) return std::unexpected(writer_failed(r.error().message()));
  return {};
}

RecordingError McapEncoder::writer_failed(std::string text) {
  failure_ = RecordingError::mcap_write(std::move(text));
  return *failure_;
}

RecordingResult<std::pair<std::uint64_t, std::uint64_t>> McapEncoder::finish() {
  if (!writer_) {
    if (finish_error_) return std::unexpected(*finish_error_);
    return std::pair{finished_size_, frames_written_};
  }
  auto closed = writer_->close();
  writer_.reset();
  release_file();
  if (!closed) {
    // A failure the recording already saw was reported where it was seen.
    if (!failure_) KIVO_ERROR(kTarget, "failed to finish MCAP writer: {}", closed.error().message());
    finish_error_ = RecordingError::mcap_write(closed.error().message());
    return std::unexpected(*finish_error_);
  }
  struct stat st {};
  if (::stat(output_path_.c_str(), &st) != 0) {
    int err = errno;
    KIVO_ERROR(kTarget, "failed to read file size for {}: {}", output_path_, std::strerror(err));
    finish_error_ = io_error(err);
    return std::unexpected(*finish_error_);
  }
  finished_size_ = static_cast<std::uint64_t>(st.st_size);
  KIVO_INFO(kTarget, "MCAP recording finished: {} frames, {} bytes at {}", frames_written_,
            finished_size_, output_path_);
  return std::pair{finished_size_, frames_written_};
}

}  // namespace kivo::recording
