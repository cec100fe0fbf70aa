/*
 * Opens a zip archive on a file descriptor and decodes single entries as streams, checking each
 * against the sizes and CRC-32 in the central directory. Opening searches the tail of the file for
 * the end record, takes zip64 values where a locator is present, and parses the whole directory
 * into entry records. Asking for an entry then checks its local header, picks a decoder by
 * compression method and returns a reader that pulls input in chunks. Entry readers borrow the
 * archive's descriptor, so the archive must outlive them. File data is read by explicit offset, so
 * several readers can be in use at once.
 */
#include "sdk/user/zip/zip_reader.hpp"

#include <bzlib.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <new>

#include <fmt/core.h>

#include "base/result.hpp"
#include "base/text.hpp"

namespace kivo::zip {

namespace {

// Signatures are compared with what le32 returns, so the bytes lie in the file in reverse order:
// this one is stored as 50 4b 03 04.
constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
// The sizes here cover only the fixed part of each record; names, extra fields and comments follow
// it and are measured by length fields inside the record.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
// The comment length is a 16-bit field, which bounds how far from the end of the file the end
// record can start.
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::size_t kInputChunk = 8192;

ZipError err(std::string text) { return ZipError{std::move(text)}; }

// The little-endian readers work byte by byte, so they need neither alignment nor a certain host
// byte order. They check no bounds: the caller must have made sure that the bytes exist.
std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

/// Reads exactly `out.size()` bytes at `offset`; an early end is an error.
ZipResult<void> read_exact(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread leaves the descriptor's file position alone, so readers that share the descriptor do
    // not disturb each other. It may return fewer bytes than asked, hence the loop.
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(err(fmt::format("read failed: {}", base::errno_text(errno))));
    }
    if (n == 0) return std::unexpected(err("unexpected end of archive"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Indexed by the byte value minus 0x80; lower bytes are plain ASCII and never looked up here.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

/// The end-of-central-directory values that locate the central directory.
struct EndRecord {
  std::uint64_t position = 0;  ///< file offset of the record that ends the central directory
  std::uint64_t entries = 0;
  std::uint64_t cd_size = 0;
  std::uint64_t cd_offset = 0;
};

// Searches backwards for the end record, then looks for a zip64 locator just before it. If there
// is one, position, count, size and offset are all replaced by those of the zip64 record, whether
// or not the plain fields hold overflow markers.
ZipResult<EndRecord> find_end_record(int fd, std::uint64_t file_size) {
  if (file_size < kEndSize) return std::unexpected(err("file is too small to be a zip archive"));
  // The record is the last thing in the file unless a comment follows it.
  std::uint64_t window = std::min<std::uint64_t>(file_size, kEndSize + kMaxCommentSize);
  std::vector<std::uint8_t> tail(window);
  KIVO_TRY(read_exact(fd, file_size - window, tail));
  std::size_t found = tail.size();
  // Starts at the last place where a whole record fits and includes index 0. With a 22-byte tail
  // the counter starts at 1 and the body runs once, with i = 0.
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    // The signature may also occur by chance inside a comment or in entry data, so the record must
    // also have a comment length that fits in the bytes after it.
    if (le32(&tail[i]) == kEndSig && i + kEndSize + le16(&tail[i + 20]) <= tail.size()) {
      found = i;
      break;
    }
  }
  if (found == tail.size()) {
    return std::unexpected(err("no end of central directory record (not a zip archive)"));
  }
  const std::uint8_t* e = &tail[found];
  EndRecord rec;
  // For a 100000-byte file the window is 65557 bytes and starts at 34443; a record found at index
  // 65535 is at 99978, which is 22 bytes before the end.
  rec.position = file_size - window + found;
  std::uint16_t disk = le16(e + 4);
  std::uint16_t cd_disk = le16(e + 6);
  std::uint16_t disk_entries = le16(e + 8);
  rec.entries = le16(e + 10);
  rec.cd_size = le32(e + 12);
  rec.cd_offset = le32(e + 16);
  // In a zip64 archive both counts may be the 0xFFFF marker; they are equal then and pass, and the
  // real count is read below.
  if (disk != 0 || cd_disk != 0 || disk_entries != rec.entries) {
    return std::unexpected(err("multi-disk zip archives are not supported"));
  }

  // A zip64 locator sits right before the record, the zip64 record before it.
  if (rec.position < kZip64LocatorSize) return rec;
  std::array<std::uint8_t, kZip64LocatorSize> loc{};
  KIVO_TRY(read_exact(fd, rec.position - kZip64LocatorSize, loc));
  // Without a locator the bytes before the record are just the end of the central directory, and
  // the plain values stand.
  if (le32(loc.data()) != kZip64LocatorSig) return rec;
  if (le32(loc.data() + 4) != 0 || le32(loc.data() + 16) > 1) {
    return std::unexpected(err("multi-disk zip archives are not supported"));
  }
  // Keeps the subtraction for z_pos from wrapping below zero.
  if (rec.position < kZip64LocatorSize + kZip64EndSize) {
    return std::unexpected(err("zip64 end of central directory record is missing"));
  }
  std::array<std::uint8_t, kZip64EndSize> z{};
  // The place is worked out from the layout and not from the offset stored in the locator, so data
  // prepended to the archive does not matter. It requires a zip64 record of exactly 56 bytes
  // directly before the locator.
  std::uint64_t z_pos = rec.position - kZip64LocatorSize - kZip64EndSize;
  KIVO_TRY(read_exact(fd, z_pos, z));
  if (le32(z.data()) != kZip64EndSig) {
    return std::unexpected(err("zip64 end of central directory record is missing"));
  }
  if (le32(z.data() + 16) != 0 || le32(z.data() + 20) != 0 ||
      le64(z.data() + 24) != le64(z.data() + 32)) {
    return std::unexpected(err("multi-disk zip archives are not supported"));
  }
  // The central directory now ends at the zip64 record and not at the plain one; open() counts
  // back from this position to find its start.
  rec.position = z_pos;
  rec.entries = le64(z.data() + 32);
  rec.cd_size = le64(z.data() + 40);
  rec.cd_offset = le64(z.data() + 48);
  return rec;
}

/// Replaces the 0xFFFFFFFF (0xFFFF) markers of an entry by the values of
/// its zip64 extra field, which holds only the marked ones, in this order.
ZipResult<void> apply_zip64_extra(ZipEntryInfo& info, bool disk_marked,
                                  std::span<const std::uint8_t> extra) {
  bool need_size = info.uncompressed_size == 0xFFFFFFFF;
  bool need_csize = info.compressed_size == 0xFFFFFFFF;
  bool need_offset = info.local_header_offset == 0xFFFFFFFF;
  // Without a marker the 32-bit values are already the real ones, and the extra field is not
  // looked at.
  if (!need_size && !need_csize && !need_offset && !disk_marked) return {};
  while (extra.size() >= 4) {
    std::uint16_t id = le16(extra.data());
    std::uint16_t len = le16(extra.data() + 2);
    // A field that claims more bytes than are left ends the search, which leads to the error for a
    // missing zip64 field.
    if (extra.size() - 4 < len) break;
    std::span<const std::uint8_t> data = extra.subspan(4, len);
    // Moves on before the id is checked, so that `continue` goes to the next field.
    extra = extra.subspan(4 + std::size_t{len});
    if (id != 0x0001) continue;
    std::size_t pos = 0;
    // Takes the next 8 bytes and moves on. If only the uncompressed size and the offset are
    // marked, bytes 0-7 are the size and bytes 8-15 the offset, so the order of the calls below
    // must not change.
    auto take = [&](std::uint64_t& field) -> ZipResult<void> {
      if (data.size() - pos < 8) return std::unexpected(err("zip64 extra field is too short"));
      field = le64(data.data() + pos);
      pos += 8;
      return {};
    };
    if (need_size) KIVO_TRY(take(info.uncompressed_size));
    if (need_csize) KIVO_TRY(take(info.compressed_size));
    if (need_offset) KIVO_TRY(take(info.local_header_offset));
    if (disk_marked) {
      // The disk number is the last value and takes 4 bytes, not 8.
      if (data.size() - pos < 4) return std::unexpected(err("zip64 extra field is too short"));
      if (le32(data.data() + pos) != 0) {
        return std::unexpected(err("multi-disk zip archives are not supported"));
      }
    }
    return {};
  }
  return std::unexpected(err("zip64 extra field is missing"));
}

// Parses `count` entries from the directory's bytes, keeping their order, which is what
// ZipArchive::entry() indexes. One bad entry fails the whole directory.
ZipResult<std::vector<ZipEntryInfo>> read_central_directory(std::span<const std::uint8_t> cd,
                                                            std::uint64_t count) {
  std::vector<ZipEntryInfo> entries;
  // Each entry takes at least 46 bytes, so the count cannot ask for more
  // memory than the directory's own size justifies.
  if (count > cd.size() / kCentralHeaderSize) {
    return std::unexpected(err("central directory is shorter than its entry count"));
  }
  entries.reserve(static_cast<std::size_t>(count));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // `pos` only moves past bytes that were checked to exist, so the subtraction cannot wrap.
    if (cd.size() - pos < kCentralHeaderSize || le32(&cd[pos]) != kCentralHeaderSig) {
      return std::unexpected(err(fmt::format("bad central directory entry {}", i)));
    }
    const std::uint8_t* h = &cd[pos];
    ZipEntryInfo info;
    info.version_made_by = le16(h + 4);
    info.flags = le16(h + 8);
    info.method = le16(h + 10);
    info.dos_time = le16(h + 12);
    info.dos_date = le16(h + 14);
    info.crc32 = le32(h + 16);
    info.compressed_size = le32(h + 20);
    info.uncompressed_size = le32(h + 24);
    std::size_t name_len = le16(h + 28);
    std::size_t extra_len = le16(h + 30);
    std::size_t comment_len = le16(h + 32);
    // Only the marker matters here: it tells apply_zip64_extra that a disk number follows the
    // other values in the extra field.
    bool disk_marked = le16(h + 34) == 0xFFFF;
    info.external_attributes = le32(h + 38);
    info.local_header_offset = le32(h + 42);
    // Three 16-bit lengths, so the sum cannot overflow.
    std::size_t var_len = name_len + extra_len + comment_len;
    if (cd.size() - pos - kCentralHeaderSize < var_len) {
      return std::unexpected(err(fmt::format("bad central directory entry {}", i)));
    }
    std::string_view raw(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len);
    // The flag decides the encoding of the stored name; either way `info.name` ends up as UTF-8.
    if ((info.flags & kFlagUtf8) != 0) {
      if (!base::is_valid_utf8(raw)) {
        return std::unexpected(err(fmt::format("entry {} name is not valid UTF-8", i)));
      }
      info.name = std::string(raw);
    } else {
      info.name = cp437_to_utf8(raw);
    }
    // Has to run after the 32-bit sizes and the offset are filled in, since it finds the markers
    // in them.
    KIVO_TRY(apply_zip64_extra(info, disk_marked,
                               cd.subspan(pos + kCentralHeaderSize + name_len, extra_len)));
    entries.push_back(std::move(info));
    pos += kCentralHeaderSize + var_len;
  }
  return entries;
}

}  // namespace

// Bytes below 0x80 are copied; the others become two or three UTF-8 bytes by way of the table.
// 0x82 maps to U+00E9 and gives C3 A9; 0xB0 maps to U+2591 and gives E2 96 91. No table value
// needs a fourth byte.
std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
      continue;
    }
    char16_t cp = kCp437High[b - 0x80];
    if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// --- Decoders ----------------------------------------------------------------------

/// One step of a decoder: input bytes used, output bytes made, and whether
/// the compressed stream ended.
struct DecodeStep {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool finished = false;
};

// Common interface of the decompressors. A call may use only part of `in` and fill only part of
// `out`; the caller offers the unused input again. `in` may be empty, which lets a decoder hand
// out data it still holds. A step that neither consumes nor produces means no progress, and
// ZipEntryReader::read judges what that means.
class EntryDecoder {
 public:
  virtual ~EntryDecoder() = default;
  [[nodiscard]] virtual ZipResult<DecodeStep> decode(std::span<const std::uint8_t> in,
                                                     std::span<std::uint8_t> out) = 0;
};

namespace {

// Copies bytes unchanged. Stored data has no end mark of its own, so the end is known only by
// counting down the size.
class StoredDecoder final : public EntryDecoder {
 public:
  explicit StoredDecoder(std::uint64_t size) : left_(size) {}
  ZipResult<DecodeStep> decode(std::span<const std::uint8_t> in,
                               std::span<std::uint8_t> out) override {
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({in.size(), out.size(), left_}));
    std::copy_n(in.data(), n, out.data());
    left_ -= n;
    // An entry of size 0 is finished on its first call, with no input at all.
    return DecodeStep{n, n, left_ == 0};
  }

 private:
  std::uint64_t left_;
};

class DeflateDecoder final : public EntryDecoder {
 public:
  DeflateDecoder() {
    // Negative window bits select raw deflate, since zip entries carry no zlib header or trailer.
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~DeflateDecoder() override { inflateEnd(&z_); }
  // The zlib state belongs to this one stream object; a copy would share it and release it twice.
  DeflateDecoder(const DeflateDecoder&) = delete;
  DeflateDecoder& operator=(const DeflateDecoder&) = delete;

  ZipResult<DecodeStep> decode(std::span<const std::uint8_t> in,
                               std::span<std::uint8_t> out) override {
    z_.next_in = const_cast<Bytef*>(in.data());  // zlib's API is not const-correct
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z_, Z_NO_FLUSH);
    DecodeStep step{in.size() - z_.avail_in, out.size() - z_.avail_out, rc == Z_STREAM_END};
    // Z_BUF_ERROR only says that no progress was possible with these buffers. It is passed on as
    // an empty step, and read() decides whether the data is cut short.
    if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) return step;
    return std::unexpected(err(fmt::format("invalid deflate data: {}",
                                           z_.msg != nullptr ? z_.msg : zError(rc))));
  }

 private:
  // Zeroed so that zlib uses its default allocators and sees no input at initialisation.
  z_stream z_{};
};

class Bzip2Decoder final : public EntryDecoder {
 public:
  Bzip2Decoder() {
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) throw std::bad_alloc();
  }
  ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&bz_); }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  ZipResult<DecodeStep> decode(std::span<const std::uint8_t> in,
                               std::span<std::uint8_t> out) override {
    // libbz2 takes char pointers; the bytes are only read through next_in.
    bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    bz_.avail_in = static_cast<unsigned>(in.size());
    bz_.next_out = reinterpret_cast<char*>(out.data());
    bz_.avail_out = static_cast<unsigned>(out.size());
    int rc = BZ2_bzDecompress(&bz_);
    DecodeStep step{in.size() - bz_.avail_in, out.size() - bz_.avail_out, rc == BZ_STREAM_END};
    // libbz2 reports BZ_OK even when it runs out of input, so truncated data shows up as a step
    // without progress and not as an error here.
    if (rc == BZ_OK || rc == BZ_STREAM_END) return step;
    return std::unexpected(err(fmt::format("invalid bzip2 data (error {})", rc)));
  }

 private:
  bz_stream bz_{};
};

class ZstdDecoder final : public EntryDecoder {
 public:
  ZstdDecoder() : ds_(ZSTD_createDStream()) {
    if (ds_ == nullptr) throw std::bad_alloc();
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  ZipResult<DecodeStep> decode(std::span<const std::uint8_t> in,
                               std::span<std::uint8_t> out) override {
    // The zero is the start position in each buffer; zstd advances it, so afterwards the positions
    // are the counts used and made.
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    std::size_t rc = ZSTD_decompressStream(ds_, &ob, &ib);
    if (ZSTD_isError(rc) != 0) {
      return std::unexpected(err(fmt::format("invalid zstd data: {}", ZSTD_getErrorName(rc))));
    }
    // 0: the frame is decoded and flushed completely.
    return DecodeStep{ib.pos, ob.pos, rc == 0};
  }

 private:
  ZSTD_DStream* ds_;
};

}  // namespace

// --- Entry reader --------------------------------------------------------------------

ZipEntryReader::ZipEntryReader(int fd, const ZipEntryInfo& info, std::uint64_t data_offset,
                               std::unique_ptr<EntryDecoder> decoder)
    : fd_(fd),
      next_offset_(data_offset),
      remaining_in_(info.compressed_size),
      expected_size_(info.uncompressed_size),
      expected_crc_(info.crc32),
      decoder_(std::move(decoder)),
      in_(kInputChunk) {}

// Defaulted here and not in the header because destroying the held decoder needs the complete
// EntryDecoder type.
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

// Overwrites the input buffer from its start, so it may be called only when all buffered input is
// consumed.
ZipResult<void> ZipEntryReader::refill() {
  // Limited to what is left of the entry, so the decoder never sees bytes of the record that
  // follows. With 10000 compressed bytes the reads are 8192 and then 1808.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), remaining_in_));
  KIVO_TRY(read_exact(fd_, next_offset_, std::span(in_.data(), n)));
  next_offset_ += n;
  remaining_in_ -= n;
  in_pos_ = 0;
  in_len_ = n;
  return {};
}

ZipResult<void> ZipEntryReader::finish() {
  // Set before the checks, so a failed check is reported once and later reads return 0; the caller
  // has to heed the first error.
  done_ = true;
  if (produced_ != expected_size_) {
    return std::unexpected(err(fmt::format("entry data is {} bytes, the directory records {}",
                                           produced_, expected_size_)));
  }
  if (crc_ != expected_crc_) {
    return std::unexpected(err(fmt::format("invalid checksum: CRC-32 is {:08x}, expected {:08x}",
                                           crc_, expected_crc_)));
  }
  return {};
}

// Returns as soon as some bytes are decoded, which may be fewer than `out` holds, so callers
// repeat until it returns 0. It loops only while the decoder takes input without giving output.
ZipResult<std::size_t> ZipEntryReader::read(std::span<std::uint8_t> out) {
  if (done_ || out.empty()) return 0;
  while (true) {
    // Once the compressed bytes are used up, the decoder is still called with empty input, because
    // it may hold output that did not fit into an earlier `out`.
    if (in_pos_ == in_len_ && remaining_in_ > 0) KIVO_TRY(refill());
    std::span<const std::uint8_t> in(in_.data() + in_pos_, in_len_ - in_pos_);
    DecodeStep step = KIVO_TRY(decoder_->decode(in, out));
    in_pos_ += step.consumed;
    // `produced_` never exceeds `expected_size_`, so the subtraction cannot wrap. The check stops
    // an entry that expands beyond its recorded size at the first excess step, without decoding
    // the rest.
    if (step.produced > expected_size_ - produced_) {
      done_ = true;
      return std::unexpected(
          err(fmt::format("entry data is longer than the {} bytes the directory records",
                          expected_size_)));
    }
    // Must include this step's bytes before finish() compares the checksum.
    crc_ = static_cast<std::uint32_t>(
        crc32_z(crc_, out.data(), static_cast<z_size_t>(step.produced)));
    produced_ += step.produced;
    if (step.finished) {
      // Checked with the last bytes, so a bad entry never reads as complete.
      KIVO_TRY(finish());
      return step.produced;
    }
    if (step.produced > 0) return step.produced;
    // Neither input used nor output made: another round would repeat this forever. With all input
    // used up the data is cut short; otherwise the decoder is stuck in the middle.
    if (step.consumed == 0) {
      done_ = true;
      if (in_pos_ == in_len_ && remaining_in_ == 0) {
        return std::unexpected(err("compressed data ends before the entry does"));
      }
      return std::unexpected(err("compressed data is damaged"));
    }
  }
}

// --- Archive ---------------------------------------------------------------------------

ZipArchive::ZipArchive(int fd, std::uint64_t data_start, std::uint64_t data_end,
                       std::vector<ZipEntryInfo> entries)
    : fd_(fd), data_start_(data_start), data_end_(data_end), entries_(std::move(entries)) {}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : fd_(other.fd_),
      data_start_(other.data_start_),
      data_end_(other.data_end_),
      entries_(std::move(other.entries_)) {
  // The moved-from archive must not close the descriptor; open() relies on this when its temporary
  // is moved into the result.
  other.fd_ = -1;
}

ZipArchive::~ZipArchive() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes ownership of `fd`: it is closed on every error returned here, and otherwise by the
// archive's destructor.
ZipResult<ZipArchive> ZipArchive::open(int fd) {
  auto fail = [&](ZipError e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(err(base::errno_text(errno)));
  auto size = static_cast<std::uint64_t>(st.st_size);
  auto end = find_end_record(fd, size);
  if (!end) return fail(end.error());
  // Data prepended to the archive shifts every offset by the same amount.
  if (end->cd_offset > end->position || end->cd_size > end->position - end->cd_offset) {
    return fail(err("central directory offset or size points outside the archive"));
  }
  // If 100 bytes were prepended, with a recorded offset of 500, a size of 80 and the end record at
  // 680, the directory starts at 600 and the shift is 100. The check above guarantees that neither
  // subtraction wraps.
  std::uint64_t cd_start = end->position - end->cd_size;
  std::uint64_t shift = cd_start - end->cd_offset;
  // The size was checked against the end record's position, so the buffer cannot be larger than
  // the file.
  std::vector<std::uint8_t> cd(static_cast<std::size_t>(end->cd_size));
  if (auto r = read_exact(fd, cd_start, cd); !r) return fail(r.error());
  auto entries = read_central_directory(cd, end->entries);
  if (!entries) return fail(entries.error());
  return ZipArchive(fd, shift, cd_start, std::move(*entries));
}

// Checks the local header and the data range, then builds a reader at the first compressed byte.
// Sizes, CRC and method come from the central directory; the local header supplies only its
// signature, flags and lengths.
ZipResult<ZipEntryReader> ZipArchive::entry(std::size_t index) const {
  if (index >= entries_.size()) return std::unexpected(err("no such entry"));
  const ZipEntryInfo& info = entries_[index];
  std::uint64_t space = data_end_ - data_start_;
  // The first test keeps the subtraction in the second from wrapping. Together they make sure that
  // the whole fixed header lies before the central directory.
  if (info.local_header_offset > space || space - info.local_header_offset < kLocalHeaderSize) {
    return std::unexpected(err("local header offset points outside the archive"));
  }
  std::uint64_t header_at = data_start_ + info.local_header_offset;
  std::array<std::uint8_t, kLocalHeaderSize> h{};
  KIVO_TRY(read_exact(fd_, header_at, h));
  if (le32(h.data()) != kLocalHeaderSig) {
    return std::unexpected(err("invalid local file header"));
  }
  // The name and extra lengths must come from the local header, as they can differ from those in
  // the directory. A header at 100 with an 8-byte name and a 4-byte extra field puts the data at
  // 142.
  std::uint64_t data_at = header_at + kLocalHeaderSize + le16(h.data() + 26) + le16(h.data() + 28);
  if (data_at > data_end_ || info.compressed_size > data_end_ - data_at) {
    return std::unexpected(err("entry data lies outside the archive"));
  }
  // The flags of both headers are combined, so an encryption bit in either one rejects the entry
  // before anything is decoded.
  if (((info.flags | le16(h.data() + 6)) & (kFlagEncrypted | kFlagStrongEncryption)) != 0) {
    return std::unexpected(err("encrypted entries are not supported"));
  }
  std::unique_ptr<EntryDecoder> decoder;
  switch (info.method) {
    case kMethodStored:
      // Stored data is its own output, so two different sizes contradict each other; this fails
      // here and not after a partial read.
      if (info.compressed_size != info.uncompressed_size) {
        return std::unexpected(err("stored entry sizes differ"));
      }
      decoder = std::make_unique<StoredDecoder>(info.compressed_size);
      break;
    case kMethodDeflate:
      decoder = std::make_unique<DeflateDecoder>();
      break;
    case kMethodBzip2:
      decoder = std::make_unique<Bzip2Decoder>();
      break;
    case kMethodZstd:
      decoder = std::make_unique<ZstdDecoder>();
      break;
    default:
      return std::unexpected(err(fmt::format("unsupported compression method {}", info.method)));
  }
  // The descriptor is passed on without being duplicated; the archive still owns and closes it.
  return ZipEntryReader(fd_, info, data_at, std::move(decoder));
}

}  // namespace kivo::zip
