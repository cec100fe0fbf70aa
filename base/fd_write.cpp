/*
 * Passes the view to `write` again and again, dropping from its front what each call took; an
 * empty view makes no call at all.
 */
#include "base/fd_write.hpp"

#include <unistd.h>

#include <cerrno>

namespace kivo::base {

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kivo::base
