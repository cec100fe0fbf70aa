#include "recording/mcap/writer.hpp"

#include <fcntl.h>
#include <lz4frame.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/core.h>

#include "base/fd_write.hpp"

namespace kivo::recording::mcap {

namespace {

constexpr std::uint8_t kMagic[] = {0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};
constexpr std::size_t kBufferSize = 8192;

enum Op : std::uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kStatistics = 0x0B,
  kMetadata = 0x0C,
  kMetadataIndex = 0x0D,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

/// Little-endian record body builder.
class Body {
 public:
  void u8(std::uint8_t v) { b_.push_back(v); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void str(std::string_view s) {
    len32(s.size());
    bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  /// A u32 length field; a length it cannot hold marks the body unwritable.
  void len32(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) fits_ = false;
    u32(static_cast<std::uint32_t>(n));
  }
  /// False once a length did not fit its field: the record must not be written.
  bool fits() const { return fits_; }
  void bytes(std::span<const std::uint8_t> d) { b_.insert(b_.end(), d.begin(), d.end()); }
  /// A Map<string, string>: u32 byte length, then key and value texts.
  template <class Pairs>
  void string_map(const Pairs& pairs) {
    auto mark = begin_len();
    for (auto& [k, v] : pairs) {
      str(k);
      str(v);
    }
    end_len(mark);
  }
  /// Starts a u32 byte-length prefix; `end_len(mark)` fills it in.
  std::size_t begin_len() {
    auto mark = b_.size();
    u32(0);
    return mark;
  }
  void end_len(std::size_t mark) {
    if (b_.size() - mark - 4 > std::numeric_limits<std::uint32_t>::max()) fits_ = false;
    auto len = static_cast<std::uint32_t>(b_.size() - mark - 4);
    for (int i = 0; i < 4; ++i) b_[mark + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
  }
  std::span<const std::uint8_t> span() const { return b_; }
  std::vector<std::uint8_t>& vec() { return b_; }

 private:
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> b_;
  bool fits_ = true;
};

// Lengths that a record stores in u32 fields, checked before anything is
// copied or written: the format cannot hold more, and a cut length would
// make the rest of the file unreadable.
WriterResult<void> check_len32(std::string_view what, std::size_t n) {
  if (n <= std::numeric_limits<std::uint32_t>::max()) return {};
  return std::unexpected(WriterError::too_long(std::string(what), n));
}

void append_record(std::vector<std::uint8_t>& out, std::uint8_t opcode,
                   std::span<const std::uint8_t> body) {
  out.push_back(opcode);
  std::uint64_t len = body.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
}

std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> d) {
  // zlib's crc32 takes a uInt length; feed large spans in pieces.
  while (!d.empty()) {
    auto n = std::min<std::size_t>(d.size(), 1u << 30);
    crc = static_cast<std::uint32_t>(::crc32(crc, d.data(), static_cast<uInt>(n)));
    d = d.subspan(n);
  }
  return crc;
}

std::string_view compression_name(ChunkCompression c) {
  switch (c) {
    case ChunkCompression::None: return "";
    case ChunkCompression::Lz4: return "lz4";
    case ChunkCompression::Zstd: return "zstd";
  }
  return "";
}

}  // namespace

std::string WriterError::message() const {
  switch (kind_) {
    case Kind::Closed: return "writer is closed";
    case Kind::Io: return name_;
    case Kind::Compression: return fmt::format("{}: {}", name_, detail_);
    case Kind::TooLong:
      return fmt::format("{} is {} bytes, more than a record can hold (4 GiB)", name_, number_);
    case Kind::TooMany: return fmt::format("too many {}", name_);
    case Kind::UnknownId: return fmt::format("unknown {} id {}", name_, number_);
  }
  return {};
}

struct Writer::SchemaRec {
  std::uint16_t id;
  std::string name;
  std::string encoding;
  std::vector<std::uint8_t> data;
};

struct Writer::ChannelRec {
  std::uint16_t id;
  std::uint16_t schema_id;
  std::string topic;
  std::string message_encoding;
  std::map<std::string, std::string> metadata;
};

struct Writer::ChunkIndexRec {
  std::uint64_t start_time, end_time, chunk_start, chunk_length;
  std::map<std::uint16_t, std::uint64_t> message_index_offsets;
  std::uint64_t message_index_length;
  std::uint64_t compressed_size, uncompressed_size;
};

namespace {

template <class Rec>
Body schema_body(const Rec& s) {
  Body b;
  b.u16(s.id);
  b.str(s.name);
  b.str(s.encoding);
  b.len32(s.data.size());
  b.bytes(s.data);
  return b;
}

template <class Rec>
Body channel_body(const Rec& c) {
  Body b;
  b.u16(c.id);
  b.u16(c.schema_id);
  b.str(c.topic);
  b.str(c.message_encoding);
  b.string_map(c.metadata);
  return b;
}

}  // namespace

struct Writer::MetadataIndexRec {
  std::uint64_t offset, length;
  std::string name;
};

Writer::Writer(int fd, WriterOptions options)
    : fd_(fd), options_(std::move(options)), data_crc_(static_cast<std::uint32_t>(::crc32(0, nullptr, 0))) {
  out_buf_.reserve(kBufferSize);
  chunk_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(options_.chunk_size, 64u << 20)) + 4096);
}

WriterResult<std::unique_ptr<Writer>> Writer::open(int fd, WriterOptions options) {
  std::unique_ptr<Writer> w(new Writer(fd, std::move(options)));
  if (auto r = w->write_raw(kMagic); !r) return std::unexpected(r.error());
  Body h;
  h.str(w->options_.profile);
  h.str(w->options_.library);
  if (auto r = w->write_record(kHeader, h.span()); !r) return std::unexpected(r.error());
  if (auto r = w->sync(); !r) return std::unexpected(r.error());
  return w;
}

Writer::~Writer() {
  if (!closed_) {
    static_cast<void>(close());
  }
  if (fd_ >= 0) ::close(fd_);
}

WriterResult<void> Writer::fail(WriterError error) {
  failed_ = std::make_unique<WriterError>(std::move(error));
  return std::unexpected(*failed_);
}

WriterResult<void> Writer::flush_buffer() {
  if (auto written = base::write_all(fd_, out_buf_); !written) {
    return fail(WriterError::io(written.error() == 0 ? "write returned zero bytes"
                                                     : std::strerror(written.error())));
  }
  out_buf_.clear();
  return {};
}

WriterResult<void> Writer::sync() {
  if (auto r = flush_buffer(); !r) return r;
  synced_offset_ = offset_;
  return {};
}

WriterResult<void> Writer::write_raw(std::span<const std::uint8_t> bytes) {
  if (failed_) return std::unexpected(*failed_);
  // The data-section CRC covers every byte from the magic up to data end.
  if (in_data_section_) data_crc_ = crc_update(data_crc_, bytes);
  offset_ += bytes.size();
  while (!bytes.empty()) {
    auto room = kBufferSize - out_buf_.size();
    auto n = std::min(room, bytes.size());
    out_buf_.insert(out_buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (out_buf_.size() == kBufferSize) {
      if (auto r = flush_buffer(); !r) return r;
    }
  }
  return {};
}

WriterResult<void> Writer::write_record(std::uint8_t opcode, std::span<const std::uint8_t> body,
                                        std::span<const std::uint8_t> tail) {
  std::uint8_t prefix[9];
  prefix[0] = opcode;
  std::uint64_t len = body.size() + tail.size();
  for (int i = 0; i < 8; ++i) prefix[1 + i] = static_cast<std::uint8_t>(len >> (8 * i));
  if (auto r = write_raw(prefix); !r) return r;
  if (auto r = write_raw(body); !r) return r;
  return write_raw(tail);
}

WriterResult<std::uint16_t> Writer::add_schema(std::string_view name, std::string_view encoding,
                                               std::span<const std::uint8_t> data) {
  if (failed_) return std::unexpected(*failed_);
  if (closed_) return std::unexpected(WriterError::closed());
  for (auto [what, n] : {std::pair{"schema name", name.size()}, {"schema encoding", encoding.size()},
                         {"schema data", data.size()}}) {
    if (auto r = check_len32(what, n); !r) return std::unexpected(r.error());
  }
  for (auto& s : schemas_) {
    if (s.name == name && s.encoding == encoding &&
        std::equal(s.data.begin(), s.data.end(), data.begin(), data.end())) {
      return s.id;
    }
  }
  if (schemas_.size() >= 0xFFFF) return std::unexpected(WriterError::too_many("schemas"));
  SchemaRec rec{static_cast<std::uint16_t>(schemas_.size() + 1), std::string(name),
                std::string(encoding), {data.begin(), data.end()}};
  if (auto r = write_record(kSchema, schema_body(rec).span()); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = sync(); !r) return std::unexpected(r.error());
  schemas_.push_back(std::move(rec));
  return schemas_.back().id;
}

WriterResult<std::uint16_t> Writer::add_channel(std::uint16_t schema_id, std::string_view topic,
                                                std::string_view message_encoding,
                                                const std::map<std::string, std::string>& metadata) {
  if (failed_) return std::unexpected(*failed_);
  if (closed_) return std::unexpected(WriterError::closed());
  if (schema_id != 0 && schema_id > schemas_.size()) {
    return std::unexpected(WriterError::unknown_id("schema", schema_id));
  }
  if (channels_.size() > 0xFFFF) return std::unexpected(WriterError::too_many("channels"));
  std::size_t metadata_size = 0;
  for (const auto& [k, v] : metadata) metadata_size += 8 + k.size() + v.size();
  for (auto [what, n] : {std::pair{"channel topic", topic.size()},
                         {"message encoding", message_encoding.size()},
                         {"channel metadata", metadata_size}}) {
    if (auto r = check_len32(what, n); !r) return std::unexpected(r.error());
  }
  ChannelRec rec{static_cast<std::uint16_t>(channels_.size()), schema_id, std::string(topic),
                 std::string(message_encoding), metadata};
  if (auto r = write_record(kChannel, channel_body(rec).span()); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = sync(); !r) return std::unexpected(r.error());
  channels_.push_back(std::move(rec));
  return channels_.back().id;
}

WriterResult<void> Writer::write_message(std::uint16_t channel_id, std::uint32_t sequence,
                                         std::uint64_t log_time, std::uint64_t publish_time,
                                         std::span<const std::uint8_t> data) {
  if (failed_) return std::unexpected(*failed_);
  if (closed_) return std::unexpected(WriterError::closed());
  if (channel_id >= channels_.size()) {
    return std::unexpected(WriterError::unknown_id("channel", channel_id));
  }
  if (chunk_.empty()) {
    chunk_start_time_ = log_time;
    chunk_end_time_ = log_time;
  }
  chunk_start_time_ = std::min(chunk_start_time_, log_time);
  chunk_end_time_ = std::max(chunk_end_time_, log_time);
  chunk_index_[channel_id].emplace_back(log_time, chunk_.size());
  // Appended in place: one record per message without a temporary body.
  auto le = [this](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) chunk_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  chunk_.push_back(kMessage);
  le(2 + 4 + 8 + 8 + data.size(), 8);
  le(channel_id, 2);
  le(sequence, 4);
  le(log_time, 8);
  le(publish_time, 8);
  chunk_.insert(chunk_.end(), data.begin(), data.end());

  if (message_count_ == 0) {
    message_start_time_ = log_time;
    message_end_time_ = log_time;
  }
  message_start_time_ = std::min(message_start_time_, log_time);
  message_end_time_ = std::max(message_end_time_, log_time);
  ++message_count_;
  ++channel_message_counts_[channel_id];

  if (chunk_.size() >= options_.chunk_size) return flush_chunk();
  return {};
}

WriterResult<void> Writer::flush_chunk() {
  if (chunk_.empty()) return {};
  auto uncompressed_crc = crc_update(static_cast<std::uint32_t>(::crc32(0, nullptr, 0)), chunk_);
  std::vector<std::uint8_t> compressed;
  std::span<const std::uint8_t> records = chunk_;
  switch (options_.compression) {
    case ChunkCompression::None:
      break;
    case ChunkCompression::Lz4: {
      LZ4F_preferences_t prefs{};
      prefs.frameInfo.contentSize = chunk_.size();
      compressed.resize(LZ4F_compressFrameBound(chunk_.size(), &prefs));
      auto n = LZ4F_compressFrame(compressed.data(), compressed.size(), chunk_.data(),
                                  chunk_.size(), &prefs);
      if (LZ4F_isError(n)) return fail(WriterError::compression("lz4", LZ4F_getErrorName(n)));
      compressed.resize(n);
      records = compressed;
      break;
    }
    case ChunkCompression::Zstd: {
      compressed.resize(ZSTD_compressBound(chunk_.size()));
      auto n = ZSTD_compress(compressed.data(), compressed.size(), chunk_.data(), chunk_.size(),
                             ZSTD_CLEVEL_DEFAULT);
      if (ZSTD_isError(n)) return fail(WriterError::compression("zstd", ZSTD_getErrorName(n)));
      compressed.resize(n);
      records = compressed;
      break;
    }
  }

  ChunkIndexRec idx{};
  idx.start_time = chunk_start_time_;
  idx.end_time = chunk_end_time_;
  idx.chunk_start = offset_;
  idx.compressed_size = records.size();
  idx.uncompressed_size = chunk_.size();

  // The records go out from where they are: a copy into the record body
  // would cost a third buffer the size of the chunk.
  Body b;
  b.u64(chunk_start_time_);
  b.u64(chunk_end_time_);
  b.u64(chunk_.size());
  b.u32(uncompressed_crc);
  b.str(compression_name(options_.compression));
  b.u64(records.size());
  if (auto r = write_record(kChunk, b.span(), records); !r) return r;
  idx.chunk_length = offset_ - idx.chunk_start;

  auto index_start = offset_;
  for (auto& [channel, entries] : chunk_index_) {
    idx.message_index_offsets[channel] = offset_;
    Body m;
    m.u16(channel);
    auto mark = m.begin_len();
    for (auto& [t, off] : entries) {
      m.u64(t);
      m.u64(off);
    }
    m.end_len(mark);
    if (auto r = write_record(kMessageIndex, m.span()); !r) return r;
  }
  idx.message_index_length = offset_ - index_start;
  chunk_indexes_.push_back(std::move(idx));
  ++chunk_count_;

  chunk_.clear();
  chunk_index_.clear();
  return sync();
}

WriterResult<void> Writer::close_chunk() {
  if (failed_) return std::unexpected(*failed_);
  if (closed_) return std::unexpected(WriterError::closed());
  return flush_chunk();
}

WriterResult<void> Writer::write_metadata(
    std::string_view name, const std::vector<std::pair<std::string, std::string>>& entries) {
  if (failed_) return std::unexpected(*failed_);
  if (closed_) return std::unexpected(WriterError::closed());
  std::size_t entries_size = 0;
  for (const auto& [k, v] : entries) entries_size += 8 + k.size() + v.size();
  for (auto [what, n] : {std::pair{"metadata name", name.size()}, {"metadata", entries_size}}) {
    if (auto r = check_len32(what, n); !r) return r;
  }
  Body b;
  b.str(name);
  b.string_map(entries);
  MetadataIndexRec idx{offset_, 0, std::string(name)};
  if (auto r = write_record(kMetadata, b.span()); !r) return r;
  idx.length = offset_ - idx.offset;
  metadata_indexes_.push_back(std::move(idx));
  return sync();
}

WriterResult<void> Writer::close() {
  if (closed_) return {};
  closed_ = true;
  WriterResult<void> finished =
      failed_ ? WriterResult<void>(std::unexpected(*failed_)) : finish_file();
  if (!finished && fd_ >= 0) {
    // Best effort: a record cut short by the failure would end the file in
    // a part that no reader can place.
    static_cast<void>(::ftruncate(fd_, static_cast<off_t>(synced_offset_)));
    ::close(fd_);
    fd_ = -1;
  }
  return finished;
}

namespace {

// The footer record, whose summary CRC covers the summary, the summary
// offsets and the footer up to its CRC field.
std::vector<std::uint8_t> footer_record(std::uint64_t summary_start,
                                        std::uint64_t summary_offset_start,
                                        std::span<const std::uint8_t> summary) {
  Body footer;
  footer.u64(summary_start);
  footer.u64(summary_offset_start);
  std::vector<std::uint8_t> footer_prefix;
  footer_prefix.push_back(kFooter);
  std::uint64_t footer_len = 8 + 8 + 4;
  for (int i = 0; i < 8; ++i) footer_prefix.push_back(static_cast<std::uint8_t>(footer_len >> (8 * i)));
  footer_prefix.insert(footer_prefix.end(), footer.span().begin(), footer.span().end());
  auto summary_crc = crc_update(static_cast<std::uint32_t>(::crc32(0, nullptr, 0)), summary);
  summary_crc = crc_update(summary_crc, footer_prefix);
  Body crc;
  crc.u32(summary_crc);
  footer_prefix.insert(footer_prefix.end(), crc.span().begin(), crc.span().end());

  return footer_prefix;
}

}  // namespace

// The summary section of a file whose summary starts at `summary_start`:
// the schemas, channels, statistics, chunk and metadata indexes, then the
// summary offsets, which start at `offsets_start` (set here).
std::vector<std::uint8_t> Writer::summary_section(std::uint64_t summary_start,
                                                  std::uint64_t& offsets_start) const {
  std::vector<std::uint8_t> summary;
  struct Group {
    std::uint8_t opcode;
    std::uint64_t start, length;
  };
  std::vector<Group> groups;
  auto group = [&](std::uint8_t opcode, auto&& emit) {
    auto start = summary.size();
    emit();
    if (summary.size() > start) {
      groups.push_back({opcode, summary_start + start, summary.size() - start});
    }
  };
  group(kSchema, [&] {
    for (auto& rec : schemas_) append_record(summary, kSchema, schema_body(rec).span());
  });
  group(kChannel, [&] {
    for (auto& rec : channels_) append_record(summary, kChannel, channel_body(rec).span());
  });
  group(kStatistics, [&] {
    Body b;
    b.u64(message_count_);
    b.u16(static_cast<std::uint16_t>(schemas_.size()));
    b.u32(static_cast<std::uint32_t>(channels_.size()));
    b.u32(0);  // attachments
    b.u32(static_cast<std::uint32_t>(metadata_indexes_.size()));
    b.u32(chunk_count_);
    b.u64(message_start_time_);
    b.u64(message_end_time_);
    auto mark = b.begin_len();
    for (auto& [ch, n] : channel_message_counts_) {
      b.u16(ch);
      b.u64(n);
    }
    b.end_len(mark);
    append_record(summary, kStatistics, b.span());
  });
  group(kChunkIndex, [&] {
    for (auto& ci : chunk_indexes_) {
      Body b;
      b.u64(ci.start_time);
      b.u64(ci.end_time);
      b.u64(ci.chunk_start);
      b.u64(ci.chunk_length);
      auto mark = b.begin_len();
      for (auto& [ch, off] : ci.message_index_offsets) {
        b.u16(ch);
        b.u64(off);
      }
      b.end_len(mark);
      b.u64(ci.message_index_length);
      b.str(compression_name(options_.compression));
      b.u64(ci.compressed_size);
      b.u64(ci.uncompressed_size);
      append_record(summary, kChunkIndex, b.span());
    }
  });
  group(kMetadataIndex, [&] {
    for (auto& mi : metadata_indexes_) {
      Body b;
      b.u64(mi.offset);
      b.u64(mi.length);
      b.str(mi.name);
      append_record(summary, kMetadataIndex, b.span());
    }
  });
  offsets_start = summary_start + summary.size();
  for (auto& g : groups) {
    Body b;
    b.u8(g.opcode);
    b.u64(g.start);
    b.u64(g.length);
    append_record(summary, kSummaryOffset, b.span());
  }
  return summary;
}

WriterResult<void> Writer::finish_file() {
  if (auto r = flush_chunk(); !r) return r;

  // Data end: the CRC covers everything before this record.
  in_data_section_ = false;
  {
    Body b;
    b.u32(data_crc_);
    if (auto r = write_record(kDataEnd, b.span()); !r) return r;
  }

  // Summary: built in memory so its CRC and offsets are known.
  const std::uint64_t summary_start = offset_;
  std::uint64_t summary_offset_start = 0;
  const auto summary = summary_section(summary_start, summary_offset_start);
  const auto footer_prefix = footer_record(summary_start, summary_offset_start, summary);

  if (auto r = write_raw(summary); !r) return r;
  if (auto r = write_raw(footer_prefix); !r) return r;
  if (auto r = write_raw(kMagic); !r) return r;
  if (auto r = flush_buffer(); !r) return r;
  if (::close(fd_) != 0) {
    fd_ = -1;
    return fail(WriterError::io(std::strerror(errno)));
  }
  fd_ = -1;
  return {};
}

}  // namespace kivo::recording::mcap
