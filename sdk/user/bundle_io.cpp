#include "sdk/user/bundle_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/fd_write.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "sdk/error/internal_errors.hpp"

namespace kivo::sdk::bundle::io {

namespace {

/// Closes on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::unexpected<user::UserDataError> errno_error() {
  return std::unexpected(user::UserDataError::io(base::errno_text(errno)));
}

}  // namespace

SdkResult<void> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  base::create_private_directories(dir, ec);
  if (ec) {
    return std::unexpected(internal_error::create_failed(dir.string(), ec.message()));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, user::UserDataError> read_file(
    const std::filesystem::path& path) {
  std::vector<std::uint8_t> out;
  auto read = base::read_file_chunks(path, [&](std::string_view chunk) {
    out.insert(out.end(), chunk.begin(), chunk.end());
    return true;
  });
  if (!read) return std::unexpected(user::UserDataError::io(base::errno_text(read.error())));
  return out;
}

std::expected<void, user::UserDataError> copy_file_synced(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return errno_error();
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return errno_error();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (auto written = base::write_all(out.fd, std::string_view(buf, static_cast<std::size_t>(n)));
        !written) {
      return std::unexpected(user::UserDataError::io(base::errno_text(written.error())));
    }
  }
  if (::fsync(out.fd) != 0) return errno_error();
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return errno_error();
  return {};
}

}  // namespace kivo::sdk::bundle::io
