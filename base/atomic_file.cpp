#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/text.hpp"
#include "base/uuid.hpp"

namespace kivo::base {

namespace {

// Moves `from` onto `to` unless `to` exists. Filesystems without an atomic
// no-replace rename get a hard link instead, which fails the same way.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  (void)::unlink(from.c_str());
  return 0;
}

}  // namespace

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
  if (fd < 0) {
    int error = errno;
    return std::unexpected(AtomicWriteError{Step::Create, temp, errno_text(error), error});
  }

  auto fail = [&](Step step, int error) {
    if (fd >= 0) (void)::close(fd);
    (void)::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{step, temp, errno_text(error), error});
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
  if (options.replace_existing) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(Step::Rename, errno);
  } else if (int error = rename_no_replace(temp, target); error != 0) {
    return fail(Step::Rename, error);
  }
  sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
  return {};
}

}  // namespace kivo::base
