/*
 * Reads files in chunks of up to 64 KiB, handing each to a callback, and reports failures as errno
 * values or as a `FileReadError`. `read_chunks` is the one read loop. `read_file_chunks` runs it
 * on whatever opens, while `read_into` first checks the type and size of the opened file and then
 * counts the bytes as they arrive. The two regular-file functions differ in whether `read_into`
 * gets a string to fill.
 */
#include "base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "base/text.hpp"

namespace kivo::base {
namespace {

FileReadError os_error(int error) { return {FileReadError::Kind::Os, error, 0, 0}; }
FileReadError too_large(std::size_t max_size, std::uint64_t size) {
  return {FileReadError::Kind::TooLarge, 0, max_size, size};
}

// Reads `path` chunk by chunk into `sink` (null: nothing kept), at most
// `max_size` bytes.
std::expected<void, FileReadError> read_into(const std::filesystem::path& path, std::string* sink,
                                             std::size_t max_size = SIZE_MAX) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error(errno));
  // Closes the descriptor on each return below, and also if growing the string throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the descriptor, not the path, so the file checked is the one read even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(FileReadError{FileReadError::Kind::NotRegular, 0, 0, 0});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_size) return std::unexpected(too_large(max_size, size));
  if (sink != nullptr) sink->reserve(static_cast<std::size_t>(st.st_size));
  std::size_t total = 0;
  bool grew = false;
  auto read = read_chunks(fd, [&](std::string_view chunk) {
    total += chunk.size();
    // The size check above saw only the size at opening, so growth is caught here, before the
    // chunk is appended: `sink` never holds more than `max_size` bytes.
    if (total > max_size) {
      grew = true;
      return false;
    }
    if (sink != nullptr) sink->append(chunk);
    return true;
  });
  if (!read) return std::unexpected(os_error(read.error()));
  // A stop by the callback counts as success in `read_chunks`, so `grew` has to carry the refusal.
  if (grew) return std::unexpected(too_large(max_size, total));
  return {};
}

}  // namespace

std::expected<void, int> read_chunks(int fd, const ChunkSink& sink) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // The view points into `buf`, which the next read overwrites: a sink must copy what it wants
    // to keep.
    if (!sink(std::string_view(buf, static_cast<std::size_t>(n)))) return {};
  }
}

std::expected<void, int> read_file_chunks(const std::filesystem::path& path,
                                          const ChunkSink& sink) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto read = read_chunks(fd, sink);
  ::close(fd);
  // A failed read's errno is already stored in `read`, so the close cannot change it.
  return read;
}

std::string FileReadError::message() const {
  switch (kind) {
    case Kind::Os:
      return errno_text(os_error);
    case Kind::NotRegular:
      return kNotRegularFile;
    case Kind::TooLarge:
      return fmt::format("larger than {} bytes", max_size);
  }
  return errno_text(os_error);
}

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t max_size) {
  std::string out;
  auto done = read_into(path, &out, max_size);
  // What was read before the failure is dropped with `out`; callers get the whole file or an
  // error.
  if (!done) return std::unexpected(done.error());
  return out;
}

std::expected<void, FileReadError> check_regular_file_readable(const std::filesystem::path& path) {
  return read_into(path, nullptr);
}

}  // namespace kivo::base
