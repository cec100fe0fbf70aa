/*
 * Streams deflated entries into a zip file through one buffer. `start_entry` emits a local header
 * with zeroed CRC-32 and sizes, `write` hashes and compresses the data, and `end_entry`, run by
 * the next `start_entry` or by `finish`, patches in the real values. `finish` then builds the
 * central directory from the collected `Entry` records. `position` counts emitted bytes and serves
 * as the file offset, so the descriptor must start at offset 0 of a file not opened for appending.
 * The closing order is `finish`, optionally `sync`, then `close`.
 */
#include "sdk/user/zip/zip_writer.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <limits>
#include <new>
#include <optional>

#include <fmt/core.h>

#include "base/result.hpp"
#include "base/text.hpp"

namespace kivo::zip {

namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint16_t kVersion = 20;  // 2.0: deflate
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodDeflate = 8;
// 0xFFFFFFFF marks a zip64 value, so the largest plain value is one less.
constexpr std::uint64_t kMax32 = 0xFFFFFFFE;
constexpr std::size_t kMaxEntries = 0xFFFF;
constexpr std::size_t kBufferSize = 64 * 1024;

ZipError err(std::string text) { return ZipError{std::move(text)}; }

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
// Zip fields are little-endian whatever the host: kLocalHeaderSig 0x04034b50 goes out as 50 4b 03
// 04, the letters PK followed by 3 and 4.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The cast matters where char is signed: byte 0xC3 would compare as negative and pass for ASCII.
// An empty string counts as ASCII.
bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  ZipEntryOptions options;
  std::uint64_t offset = 0;  ///< of the local header
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
};

}  // namespace

// Held through a pointer so that `z` keeps its address when a ZipWriter is moved; zlib's deflate
// state points back to its z_stream.
struct ZipWriter::Impl {
  explicit Impl(int file) : fd(file) { buffer.reserve(kBufferSize); }
  ~Impl() {
    if (deflating) deflateEnd(&z);
    if (fd >= 0) ::close(fd);
  }

  // Remembers only the first error but returns the one passed in. Misuse counts as well: a `write`
  // with no open entry makes later calls fail too.
  ZipResult<void> fail(ZipError e) {
    if (!error) error = e;
    return std::unexpected(std::move(e));
  }
  ZipResult<void> check() const {
    if (error) return std::unexpected(*error);
    return {};
  }

  // Partial writes advance `pending`, a view into `buffer`, so the buffer is cleared only after
  // the last byte is out.
  ZipResult<void> flush() {
    std::string_view pending = buffer;
    while (!pending.empty()) {
      ssize_t n = ::write(fd, pending.data(), pending.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(err(base::errno_text(errno)));
      }
      pending.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer.clear();
    return {};
  }

  // Chunks of 64 KiB or more are written at once. Replacing the buffer with `assign` loses
  // nothing, because bytes already pending push the sum past the limit and were flushed just
  // before.
  ZipResult<void> emit(std::string_view bytes) {
    if (buffer.size() + bytes.size() > kBufferSize) KIVO_TRY(flush());
    if (bytes.size() >= kBufferSize) {
      buffer.assign(bytes);
      KIVO_TRY(flush());
    } else {
      buffer.append(bytes);
    }
    position += bytes.size();
    return {};
  }

  /// Runs deflate over `in` with `mode` and emits what it makes.
  ZipResult<void> deflate_some(std::span<const std::uint8_t> in, int mode) {
    z.next_in = const_cast<Bytef*>(in.data());  // zlib's API is not const-correct
    z.avail_in = static_cast<uInt>(in.size());
    std::uint8_t out[16384];
    // Without Z_FINISH the loop ends once the input is used up and `out` is not full, as a full
    // `out` may mean more output is waiting. With Z_FINISH only Z_STREAM_END ends it. Z_BUF_ERROR
    // merely reports no progress and is not a failure.
    while (true) {
      z.next_out = out;
      z.avail_out = sizeof out;
      int rc = deflate(&z, mode);
      if (rc == Z_STREAM_ERROR) return fail(err("deflate failed"));
      std::size_t made = sizeof out - z.avail_out;
      current.compressed += made;
      KIVO_TRY(emit(std::string_view(reinterpret_cast<const char*>(out), made)));
      if (mode == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
    }
    return {};
  }

  // Does nothing without an open entry, so `start_entry` and `finish` call it unconditionally.
  // Sizes are checked only here, after the whole entry has passed through the 64-bit counters.
  ZipResult<void> end_entry() {
    if (!in_entry) return {};
    in_entry = false;
    KIVO_TRY(deflate_some({}, Z_FINISH));
    if (current.compressed > kMax32 || current.uncompressed > kMax32) {
      return fail(err(fmt::format("entry {} is too large for a zip archive without zip64",
                                  current.name)));
    }
    // Patch CRC-32 and sizes into the local header, which is already on disk.
    KIVO_TRY(flush());
    // CRC-32 sits 14 bytes into the local header: signature 4, then version, flags, method, time
    // and date at 2 each. The two sizes follow it, so one 12-byte patch covers all three. `pwrite`
    // leaves the file position at the end for the next `write`.
    std::string patch;
    put32(patch, current.crc);
    put32(patch, static_cast<std::uint32_t>(current.compressed));
    put32(patch, static_cast<std::uint32_t>(current.uncompressed));
    std::size_t done = 0;
    while (done < patch.size()) {
      ssize_t n = ::pwrite(fd, patch.data() + done, patch.size() - done,
                           static_cast<off_t>(current.offset + 14 + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(err(base::errno_text(errno)));
      }
      done += static_cast<std::size_t>(n);
    }
    entries.push_back(std::move(current));
    return {};
  }

  int fd;
  std::string buffer;
  std::uint64_t position = 0;
  std::vector<Entry> entries;
  Entry current;
  bool in_entry = false;
  bool finished = false;
  z_stream z{};
  bool deflating = false;
  std::optional<ZipError> error;
};

ZipWriter::ZipWriter(int fd) : impl_(std::make_unique<Impl>(fd)) {}
ZipWriter::~ZipWriter() = default;
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;

ZipResult<void> ZipWriter::start_entry(std::string_view name, const ZipEntryOptions& options) {
  Impl& w = *impl_;
  KIVO_TRY(w.check());
  if (w.finished) return w.fail(err("archive is already finished"));
  KIVO_TRY(w.end_entry());
  // The entry just ended is already counted, so 65535 entries pass and the 65536th is refused.
  if (w.entries.size() >= kMaxEntries) {
    return w.fail(err("too many entries for a zip archive without zip64"));
  }
  if (name.size() > 0xFFFF) return w.fail(err("entry name is too long"));
  if (w.position > kMax32) {
    return w.fail(err("archive is too large for a zip archive without zip64"));
  }
  // Reset before the new level: a finished stream cannot take new parameters.
  int rc = w.deflating ? deflateReset(&w.z) : Z_OK;
  if (w.deflating && rc == Z_OK) rc = deflateParams(&w.z, options.level, Z_DEFAULT_STRATEGY);
  if (!w.deflating) {
    // Negative window bits select raw deflate, without the zlib header and checksum that zip data
    // must not carry. The stream is set up once and reused by later entries.
    rc = deflateInit2(&w.z, options.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    w.deflating = rc == Z_OK;
  }
  if (rc != Z_OK) return w.fail(err(fmt::format("deflate setup failed: {}", zError(rc))));

  w.current = Entry{};
  w.current.name = std::string(name);
  w.current.flags = is_ascii(name) ? 0 : kFlagUtf8;
  w.current.options = options;
  w.current.offset = w.position;
  w.current.crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));

  std::string h;
  put32(h, kLocalHeaderSig);
  put16(h, kVersion);
  put16(h, w.current.flags);
  put16(h, kMethodDeflate);
  put16(h, options.dos_time);
  put16(h, options.dos_date);
  put32(h, 0);  // CRC-32, patched when the entry ends
  put32(h, 0);  // compressed size, patched
  put32(h, 0);  // uncompressed size, patched
  put16(h, static_cast<std::uint16_t>(name.size()));
  put16(h, 0);  // extra field length
  h += name;
  KIVO_TRY(w.emit(h));
  w.in_entry = true;
  return {};
}

ZipResult<void> ZipWriter::write(std::span<const std::uint8_t> bytes) {
  Impl& w = *impl_;
  KIVO_TRY(w.check());
  if (!w.in_entry) return w.fail(err("no entry is open"));
  // deflate takes 32-bit lengths; large spans go through in pieces.
  while (!bytes.empty()) {
    std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    auto piece = bytes.first(n);
    w.current.crc = static_cast<std::uint32_t>(crc32_z(w.current.crc, piece.data(), piece.size()));
    w.current.uncompressed += n;
    KIVO_TRY(w.deflate_some(piece, Z_NO_FLUSH));
    bytes = bytes.subspan(n);
  }
  return {};
}

ZipResult<void> ZipWriter::write(std::string_view bytes) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

ZipResult<void> ZipWriter::finish() {
  Impl& w = *impl_;
  KIVO_TRY(w.check());
  // A repeated call succeeds without writing a second directory.
  if (w.finished) return {};
  KIVO_TRY(w.end_entry());
  std::uint64_t cd_offset = w.position;
  for (const Entry& e : w.entries) {
    std::string h;
    put32(h, kCentralHeaderSig);
    // The high byte 3 marks Unix and the low byte holds the version: 0x0300 | 20 is 0x0314.
    put16(h, kMadeByUnix | kVersion);
    put16(h, kVersion);
    put16(h, e.flags);
    put16(h, kMethodDeflate);
    put16(h, e.options.dos_time);
    put16(h, e.options.dos_date);
    put32(h, e.crc);
    put32(h, static_cast<std::uint32_t>(e.compressed));
    put32(h, static_cast<std::uint32_t>(e.uncompressed));
    put16(h, static_cast<std::uint16_t>(e.name.size()));
    put16(h, 0);  // extra field length
    put16(h, 0);  // comment length
    put16(h, 0);  // disk number start
    put16(h, 0);  // internal attributes
    // The upper half of the external attributes carries the Unix mode: 0100644 is 0x81A4 and
    // becomes 0x81A40000.
    put32(h, e.options.unix_mode << 16);
    put32(h, static_cast<std::uint32_t>(e.offset));
    h += e.name;
    KIVO_TRY(w.emit(h));
  }
  std::uint64_t cd_size = w.position - cd_offset;
  if (cd_offset > kMax32 || cd_size > kMax32) {
    return w.fail(err("archive is too large for a zip archive without zip64"));
  }
  std::string end;
  put32(end, kEndSig);
  put16(end, 0);  // this disk
  put16(end, 0);  // disk of the central directory
  put16(end, static_cast<std::uint16_t>(w.entries.size()));
  put16(end, static_cast<std::uint16_t>(w.entries.size()));
  put32(end, static_cast<std::uint32_t>(cd_size));
  put32(end, static_cast<std::uint32_t>(cd_offset));
  put16(end, 0);  // comment length
  KIVO_TRY(w.emit(end));
  KIVO_TRY(w.flush());
  w.finished = true;
  return {};
}

ZipResult<void> ZipWriter::sync() {
  Impl& w = *impl_;
  KIVO_TRY(w.check());
  KIVO_TRY(w.flush());
  if (::fsync(w.fd) != 0) return w.fail(err(base::errno_text(errno)));
  return {};
}

ZipResult<void> ZipWriter::close() {
  Impl& w = *impl_;
  if (w.fd < 0) return w.check();
  int fd = w.fd;
  // Cleared before closing so that neither a repeated call nor the destructor closes the
  // descriptor again, even if this close fails. Nothing is flushed here, so `finish` must come
  // first.
  w.fd = -1;
  if (::close(fd) != 0) return w.fail(err(base::errno_text(errno)));
  return w.check();
}

}  // namespace kivo::zip
