/*
 * Keeps batches of events as gzip files in a directory and bounds the space they take. A batch is
 * encoded, compressed and moved atomically onto a free name; reading undoes the first two steps
 * and stops at the first failure. The directory is the only shared state: file names carry the age
 * of a batch, and a leading dot marks a file that is not finished. Other processes may delete
 * files at any moment, so listing and trimming tolerate files that vanish.
 */
#include "sdk/telemetry/store.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

#include <fmt/core.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace kivo::sdk::telemetry::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kivo_sdk::telemetry::store";
// Records reserved up front whatever count a file announces.
constexpr std::uint64_t kMaxReserve = 10'922;

// Only errors of kind Io carry an operation and a path, which message() prints; the other kinds
// are built by error() below and leave both empty.
StoreError io_error(std::string op, const fs::path& path, const std::error_code& ec) {
  return StoreError{StoreError::Kind::Io, std::move(op), path, ec.message()};
}

StoreError error(StoreError::Kind kind, std::string detail = {}) {
  return StoreError{kind, {}, {}, std::move(detail)};
}

void put_u64(std::string& out, std::uint64_t v) {
  char bytes[8];
  // Byte i holds bits 8i to 8i+7 whatever the host's byte order: 258 is stored as 2, 1 and six
  // zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  out.append(bytes, 8);
}

// The caller must have checked that eight bytes are present. Going from the last byte down undoes
// put_u64; the cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the
// higher bits.
std::uint64_t get_u64(std::string_view in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return v;
}

// A hidden file of an atomic write: ".<name>.<uuid>.tmp".
bool is_temporary_name(const std::string& name) {
  // The shortest match has six characters, such as ".a.tmp"; a file named just ".tmp" is left
  // alone.
  return name.size() > 5 && name.front() == '.' && name.ends_with(".tmp");
}

std::optional<std::chrono::system_clock::time_point> modified_at(const fs::path& path) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link gives nothing here, like a directory, and is
  // not deleted as a stale file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::string StoreError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("failed to {} {}: {}", op, path.string(), detail);
    case Kind::NoUniqueName:
      return "failed to create unique queue file";
    case Kind::BadGzip:
      return fmt::format("invalid gzip data: {}", detail);
    case Kind::Truncated:
      return "queue file content ends early";
    case Kind::BadUtf8:
      return "queue file text is not valid UTF-8";
  }
  return {};
}

std::string encode_content(std::span<const CaptureEvent> events) {
  // The exact final size: 8 bytes for the count and, per event, four 8-byte lengths plus the
  // texts. One event with texts of 3, 2, 0 and 1 bytes takes 8 + 32 + 6 = 46.
  std::size_t size = 8;
  for (const auto& e : events) {
    size += 32 + e.event.size() + e.distinct_id.size() + e.properties.size() + e.timestamp.size();
  }
  std::string out;
  out.reserve(size);
  put_u64(out, events.size());
  for (const auto& e : events) {
    // This field order is the file format. decode_content walks the same list, so both must change
    // together, and files already queued would then be misread.
    for (const std::string* field : {&e.event, &e.distinct_id, &e.properties, &e.timestamp}) {
      put_u64(out, field->size());
      out += *field;
    }
  }
  return out;
}

StoreResult<std::vector<CaptureEvent>> decode_content(std::string_view content) {
  if (content.size() < 8) return std::unexpected(error(StoreError::Kind::Truncated));
  std::uint64_t count = get_u64(content);
  content.remove_prefix(8);
  std::vector<CaptureEvent> events;
  // The count comes from the file and may be wrong, so it does not size the allocation alone. A
  // damaged count of 2^60 reserves kMaxReserve records and then fails as Truncated once the bytes
  // run out; a true larger count just lets the vector grow.
  events.reserve(static_cast<std::size_t>(std::min(count, kMaxReserve)));
  for (std::uint64_t i = 0; i < count; ++i) {
    CaptureEvent& e = events.emplace_back();
    for (std::string* field : {&e.event, &e.distinct_id, &e.properties, &e.timestamp}) {
      if (content.size() < 8) return std::unexpected(error(StoreError::Kind::Truncated));
      std::uint64_t length = get_u64(content);
      content.remove_prefix(8);
      // Compared with what is left rather than added to an offset, so a huge length cannot wrap
      // around. A length of 5 with 3 bytes left is Truncated.
      if (length > content.size()) return std::unexpected(error(StoreError::Kind::Truncated));
      auto text = content.substr(0, static_cast<std::size_t>(length));
      if (!base::is_valid_utf8(text)) return std::unexpected(error(StoreError::Kind::BadUtf8));
      field->assign(text);
      content.remove_prefix(text.size());
    }
  }
  return events;
}

StoreResult<std::string> gzip(std::string_view content) {
  z_stream zs{};
  // Window 15 plus 16: a gzip wrapper. Level 1 gives extra flags 4.
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(error(StoreError::Kind::BadGzip, "deflate init failed"));
  }
  // zlib would write its own operating system byte (3, Unix); ours is 255.
  gz_header header{};
  header.os = 255;
  // Must come after the init and before the first deflate call. zlib keeps the pointer, so header
  // has to outlive the deflate call below.
  deflateSetHeader(&zs, &header);
  // deflateBound gives room for the whole stream, which lets a single call with Z_FINISH end it.
  // Any result but Z_STREAM_END is therefore a failure. The string is cut to the bytes really
  // written afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(content.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(error(StoreError::Kind::BadGzip, "deflate failed"));
  return out;
}

StoreResult<std::string> gunzip(std::string_view file) {
  // zlib counts its input in a uInt; a larger size would be cut short by the cast below.
  if (file.size() > std::numeric_limits<uInt>::max()) {
    return std::unexpected(error(StoreError::Kind::BadGzip, "file too large"));
  }
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    return std::unexpected(error(StoreError::Kind::BadGzip, "inflate init failed"));
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
  zs.avail_in = static_cast<uInt>(file.size());
  std::string out;
  char chunk[64 * 1024];
  int rc = Z_OK;
  // Each pass drains up to 64 KiB, and the loop ends on any result but Z_OK. Content of 150,000
  // bytes takes three passes: 65,536, 65,536 and 18,928 bytes.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - zs.avail_out);
    // No progress and no more input: the member is cut short.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      rc = Z_BUF_ERROR;
    }
  }
  // Built before inflateEnd, while the stream's message is at hand. After a complete member it is
  // unused.
  std::string detail = rc == Z_BUF_ERROR ? "unexpected end of file"
                                         : (zs.msg != nullptr ? zs.msg : "corrupt data");
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(error(StoreError::Kind::BadGzip, detail));
  return out;
}

StoreResult<fs::path> write_queue_file(const fs::path& dir, std::span<const CaptureEvent> events,
                                       std::chrono::system_clock::time_point now) {
  std::error_code ec;
  base::create_private_directories(dir, ec);
  if (ec) return std::unexpected(io_error("create directory", dir, ec));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A clock set before 1970 would give a name with a minus sign; such files are named from 0
  // instead.
  if (ms < 0) ms = 0;
  // Compressed once before any name is tried, so a retry repeats only the write.
  auto file = KIVO_TRY(gzip(encode_content(events)));
  for (int n = 0; n <= kNameRetries; ++n) {
    // With ms = 5 the names tried are "5", "5_1" and so on up to "5_99", 100 in all.
    fs::path path = dir / (n == 0 ? fmt::format("{}", ms) : fmt::format("{}_{}", ms, n));
    // Written hidden and moved onto a name nobody holds: readers never see
    // a partial file and no writer replaces another's.
    auto written = base::write_file_atomic(
        path, file, {.temp_name = {}, .replace_existing = false, .private_file = true});
    if (written) return path;
    // A failure at the rename step leads to the next name. Failures at other steps end the
    // attempt, as another name would not help.
    if (written.error().step == base::AtomicWriteError::Step::Rename) continue;
    return std::unexpected(StoreError{StoreError::Kind::Io, "write", written.error().temp_path,
                                      written.error().system_error});
  }
  return std::unexpected(error(StoreError::Kind::NoUniqueName));
}

StoreResult<std::vector<CaptureEvent>> read_queue_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(
        io_error("open", path, std::error_code(errno, std::system_category())));
  }
  std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(io_error("read", path, std::make_error_code(std::errc::io_error)));
  auto content = KIVO_TRY(gunzip(file));
  return decode_content(content);
}

StoreResult<std::vector<fs::path>> list_queue_files(const fs::path& dir) {
  std::error_code ec;
  // A queue nobody has written to yet has no directory; that is an empty queue, not an error.
  if (!fs::exists(dir, ec)) return std::vector<fs::path>{};
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error("read directory", dir, ec));
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // Hidden names are files still being written (or foreign): never queued.
    if (it->path().filename().string().starts_with('.')) continue;
    // Uses its own error code: an entry that cannot be examined, perhaps deleted meanwhile, is
    // skipped without failing the listing.
    if (it->is_regular_file(entry_ec) && !entry_ec) files.push_back(it->path());
  }
  // A failed increment also ends the loop, so this check is what keeps a half-read directory from
  // passing as a complete list.
  if (ec) return std::unexpected(io_error("read directory", dir, ec));
  // Present-day millisecond times all have 13 digits, so byte order is age order. Names sharing a
  // millisecond sort as text: "5", "5_1", "5_10", "5_2".
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return files;
}

StoreResult<void> enforce_size_limit(const fs::path& dir, std::chrono::system_clock::time_point now,
                                     std::uint64_t limit, std::chrono::seconds stale_after) {
  auto files = KIVO_TRY(list_queue_files(dir));
  // Runs parallel to files. An entry without a size belongs to a file that could not be measured;
  // it is neither counted nor deleted.
  std::vector<std::optional<std::uint64_t>> sizes;
  std::uint64_t total = 0;
  for (const auto& f : files) {
    std::error_code ec;
    auto size = fs::file_size(f, ec);
    sizes.push_back(ec ? std::nullopt : std::optional<std::uint64_t>(size));
    if (!ec) total += size;
  }
  if (total > limit) {
    std::uint64_t excess = total - limit;
    std::uint64_t removed = 0;
    // Oldest first. With a limit of 100 and files of 40, 50 and 30 bytes the excess is 20;
    // deleting the first frees 40 and the loop stops, leaving 80.
    for (std::size_t i = 0; i < files.size() && removed < excess; ++i) {
      if (!sizes[i]) continue;
      std::error_code ec;
      fs::remove(files[i], ec);
      // A failed deletion adds nothing to removed, so a newer file goes in its place. A file
      // already gone gives no error and counts, since its bytes are freed too.
      if (ec) {
        KIVO_DEBUG(kTarget, "Telemetry: failed to remove queue file {}: {}", files[i].string(),
                   ec.message());
        continue;
      }
      removed += *sizes[i];
    }
  }
  // A writer killed mid-write leaves its hidden file; one that old is no
  // longer being written.
  std::error_code ec;
  // Errors in this sweep are dropped, so it does not turn the call into a failure.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_temporary_name(name)) continue;
    auto modified = modified_at(it->path());
    // A file exactly stale_after old is deleted; one dated in the future has a negative age and
    // stays.
    if (!modified || now - *modified < stale_after) continue;
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
  }
  return {};
}

}  // namespace kivo::sdk::telemetry::store
