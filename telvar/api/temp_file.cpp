#include "telvar/api/temp_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <unistd.h>

namespace kivo::telvar::api {

std::expected<TempUrdf, TempFileError> TempUrdf::write(std::string_view text) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name = (dir / ".tmpXXXXXX.urdf").string();
  const int fd = ::mkstemps(name.data(), 5);
  if (fd < 0) return std::unexpected(TempFileError{"tempfile create", errno});
  TempUrdf file(std::move(name));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(TempFileError{"tempfile write", err});
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(TempFileError{"tempfile write", errno});
  return file;
}

TempUrdf::TempUrdf(TempUrdf&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempUrdf::~TempUrdf() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace kivo::telvar::api
