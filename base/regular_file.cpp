#include "base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"

namespace kivo::base {
namespace {

// Reads `path` chunk by chunk into `sink` (null: nothing kept).
std::expected<void, std::string> read_into(const std::filesystem::path& path, std::string* sink) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  if (sink != nullptr) sink->reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (sink != nullptr) sink->append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path) {
  std::string out;
  auto done = read_into(path, &out);
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<void, std::string> check_regular_file_readable(const std::filesystem::path& path) {
  return read_into(path, nullptr);
}

}  // namespace kivo::base
