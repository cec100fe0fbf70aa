#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "base/uuid.hpp"

namespace kivo::base {

void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  (void)::close(fd);
}

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        const AtomicWriteOptions& options) {
  using Step = AtomicWriteError::Step;
  if (!target.has_filename()) return std::unexpected(AtomicWriteError{Step::NoFileName, {}, {}});
  std::filesystem::path dir = target.parent_path();
  if (dir == target) return std::unexpected(AtomicWriteError{Step::NoParent, {}, {}});
  std::string name = target.filename().string();
  std::string temp_name = options.temp_name.empty()
                              ? "." + name + "." + uuid_v4_hex() + ".tmp"
                              : options.temp_name;
  std::filesystem::path temp = dir.empty() ? std::filesystem::path(temp_name) : dir / temp_name;

  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.temp_name.empty() ? O_EXCL : O_TRUNC);
  int fd = ::open(temp.c_str(), flags, 0666);
  if (fd < 0) return std::unexpected(AtomicWriteError{Step::Create, temp, errno_text(errno)});

  auto fail = [&](Step step, int error) {
    if (fd >= 0) (void)::close(fd);
    (void)::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{step, temp, errno_text(error)});
  };
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Step::Write, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(Step::Sync, errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(Step::Sync, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(Step::Rename, errno);
  sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
  return {};
}

}  // namespace kivo::base
