#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// A small MCAP writer (record layout version 0): magic and header, schema,
/// channel and metadata records in the data section as they are added,
/// messages in chunks each followed by its message indexes, the data end
/// record with the data-section CRC, and a summary (schemas, channels,
/// statistics, chunk indexes, metadata indexes) with summary offsets and a
/// footer carrying the summary CRC.
namespace kivo::recording::mcap {

enum class ChunkCompression : std::uint8_t { None, Lz4, Zstd };

/// Writer settings.
struct WriterOptions {
  /// Chunk compression: "" (none), "lz4" (LZ4 frame) or "zstd" (default level).
  ChunkCompression compression = ChunkCompression::Lz4;
  /// Uncompressed chunk size in bytes at which a chunk is closed.
  std::uint64_t chunk_size = 4 * 1024 * 1024;
  /// Header profile text.
  std::string profile;
  /// Header library text; identifies this writer by default.
  std::string library = "kivo_mcap 2026.7.21";
};

/// A writer failure: its kind and what its text names.
class WriterError {
 public:
  using IsDisplayError = void;
  enum class Kind : std::uint8_t {
    /// A call after `close()`.
    Closed,
    /// The file refused a write; sticky.
    Io,
    /// The chunk compressor failed; sticky.
    Compression,
    /// A field longer than a record's u32 length holds.
    TooLong,
    /// A schema or channel beyond the 65535 ids the format holds.
    TooMany,
    /// A schema or channel id the writer did not hand out.
    UnknownId,
  };

  static WriterError closed() { return WriterError(Kind::Closed, {}, {}, 0); }
  /// `text`: the system's text for the failed write.
  static WriterError io(std::string text) { return WriterError(Kind::Io, std::move(text), {}, 0); }
  /// `codec`: "lz4" or "zstd"; `text`: the codec's error name.
  static WriterError compression(std::string codec, std::string text) {
    return WriterError(Kind::Compression, std::move(codec), std::move(text), 0);
  }
  /// `what`: the field; `size`: its length in bytes.
  static WriterError too_long(std::string what, std::uint64_t size) {
    return WriterError(Kind::TooLong, std::move(what), {}, size);
  }
  /// `what`: "schemas" or "channels".
  static WriterError too_many(std::string what) {
    return WriterError(Kind::TooMany, std::move(what), {}, 0);
  }
  /// `what`: "schema" or "channel".
  static WriterError unknown_id(std::string what, std::uint64_t id) {
    return WriterError(Kind::UnknownId, std::move(what), {}, id);
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const WriterError&, const WriterError&) = default;

 private:
  WriterError(Kind kind, std::string name, std::string detail, std::uint64_t number)
      : kind_(kind), name_(std::move(name)), detail_(std::move(detail)), number_(number) {}

  Kind kind_;
  std::string name_;
  std::string detail_;
  std::uint64_t number_;
};

template <class T>
using WriterResult = std::expected<T, WriterError>;

/// Writes one MCAP file to an owned file descriptor through an 8192-byte
/// buffer. Memory is bounded by the open chunk. Every record outside a chunk
/// (header, schema, channel, metadata) and every closed chunk with its
/// message indexes reaches the file at once, so a process that dies leaves
/// a file whose complete records a streaming reader returns. After an I/O
/// error the writer stays failed: every later call returns that error. Not
/// thread-safe.
class Writer {
 public:
  /// Takes ownership of `fd` and writes the magic and the header at once.
  [[nodiscard]] static WriterResult<std::unique_ptr<Writer>> open(int fd, WriterOptions options);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Adds a schema, or returns the id of an equal one (same name, encoding
  /// and data). Ids start at 1.
  [[nodiscard]] WriterResult<std::uint16_t> add_schema(std::string_view name,
                                                       std::string_view encoding,
                                                       std::span<const std::uint8_t> data);
  /// Adds a channel on an added schema (or 0 for none). Ids start at 0.
  [[nodiscard]] WriterResult<std::uint16_t> add_channel(
      std::uint16_t schema_id, std::string_view topic, std::string_view message_encoding,
      const std::map<std::string, std::string>& metadata);
  /// Writes one message; a channel id never added is refused and leaves the
  /// writer usable.
  [[nodiscard]] WriterResult<void> write_message(std::uint16_t channel_id, std::uint32_t sequence,
                                                 std::uint64_t log_time,
                                                 std::uint64_t publish_time,
                                                 std::span<const std::uint8_t> data);
  /// Writes one metadata record; entries keep the order given.
  [[nodiscard]] WriterResult<void> write_metadata(
      std::string_view name, const std::vector<std::pair<std::string, std::string>>& entries);
  /// Closes the open chunk, if any, ahead of its size: it and everything
  /// before it reach the file.
  [[nodiscard]] WriterResult<void> close_chunk();
  /// Closes the last chunk and writes data end, summary and footer, then
  /// closes the file. A second call does nothing and succeeds. A failed
  /// writer cuts the file back to its last complete record instead, so what
  /// reached the file stays readable, and returns its error.
  [[nodiscard]] WriterResult<void> close();

  bool closed() const { return closed_; }
  /// Whether messages wait in an open chunk.
  bool chunk_open() const { return !chunk_.empty(); }
  /// Whether an error stopped the writer for good (I/O, compression).
  bool failed() const { return failed_ != nullptr; }

 private:
  struct SchemaRec;
  struct ChannelRec;
  struct ChunkIndexRec;
  struct MetadataIndexRec;

  Writer(int fd, WriterOptions options);
  WriterResult<void> write_raw(std::span<const std::uint8_t> bytes);
  /// Writes one record: opcode, length, then `body` and `tail` back to back.
  WriterResult<void> write_record(std::uint8_t opcode, std::span<const std::uint8_t> body,
                                  std::span<const std::uint8_t> tail = {});
  WriterResult<void> flush_buffer();
  /// Hands the buffer to the file at a record boundary.
  WriterResult<void> sync();
  WriterResult<void> flush_chunk();
  /// Closes the last chunk, writes data end, summary and footer, closes fd.
  WriterResult<void> finish_file();
  /// The summary records and summary offsets, built in memory (finish_file).
  std::vector<std::uint8_t> summary_section(std::uint64_t summary_start,
                                            std::uint64_t& offsets_start) const;
  /// Keeps `error` as the writer's failure for good and returns it.
  WriterResult<void> fail(WriterError error);

  int fd_;
  WriterOptions options_;
  bool closed_ = false;
  std::unique_ptr<WriterError> failed_;

  std::vector<std::uint8_t> out_buf_;  // 8192-byte write buffer
  std::uint64_t offset_ = 0;           // bytes handed to the buffer so far
  std::uint64_t synced_offset_ = 0;    // end of the last record known to be in the file
  std::uint32_t data_crc_;             // running CRC of the data section
  bool in_data_section_ = true;

  std::vector<SchemaRec> schemas_;
  std::vector<ChannelRec> channels_;
  std::vector<ChunkIndexRec> chunk_indexes_;
  std::vector<MetadataIndexRec> metadata_indexes_;

  // Open chunk.
  std::vector<std::uint8_t> chunk_;  // uncompressed records, reserved to the chunk size
  std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> chunk_index_;
  std::uint64_t chunk_start_time_ = 0;
  std::uint64_t chunk_end_time_ = 0;

  // Statistics.
  std::uint64_t message_count_ = 0;
  std::uint64_t message_start_time_ = 0;
  std::uint64_t message_end_time_ = 0;
  std::map<std::uint16_t, std::uint64_t> channel_message_counts_;
  std::uint32_t chunk_count_ = 0;
};

}  // namespace kivo::recording::mcap
