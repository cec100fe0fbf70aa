#include "base/atomic_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd_write.hpp"
#include "base/file_lease.hpp"
#include "base/result.hpp"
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

// A process killed between creating and renaming its temporary file leaves
// it behind for good; the next writer to the directory removes those that
// no live writer holds.
void remove_stale_temps(const std::filesystem::path& dir) {
  remove_abandoned_in(dir, [](std::string_view name) { return is_hidden_temp_name(name, "tmp"); });
}

}  // namespace

void create_private_directories(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) return;
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    ec = std::error_code(errno, std::generic_category());
    return;
  }
  if (!std::filesystem::is_directory(dir, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
}

void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  (void)::close(fd);
}

namespace {

using Step = AtomicWriteError::Step;

std::unexpected<AtomicWriteError> step_failed(Step step, const std::filesystem::path& temp,
                                              int error) {
  return std::unexpected(AtomicWriteError{step, temp, errno_text(error), error});
}

/// The target's directory ("." for a bare name) and name, or why there are none.
std::expected<std::pair<std::filesystem::path, std::string>, AtomicWriteError> split_target(
    const std::filesystem::path& target) {
  if (!target.has_filename()) return std::unexpected(AtomicWriteError{Step::NoFileName, {}, {}});
  std::filesystem::path dir = target.parent_path();
  if (dir == target) return std::unexpected(AtomicWriteError{Step::NoParent, {}, {}});
  return std::pair{dir, target.filename().string()};
}

/// Writes and syncs `bytes` through `file`; on failure closes and removes `temp`.
std::expected<void, AtomicWriteError> fill(FileLease& file, const std::filesystem::path& temp,
                                           std::string_view bytes) {
  int error = 0;
  Step step = Step::Write;
  if (auto written = write_all(file.fd(), bytes); !written) {
    error = written.error();
  } else if (::fsync(file.fd()) != 0) {
    error = errno;
    step = Step::Sync;
  }
  if (error == 0) return {};
  file.release();
  (void)::unlink(temp.c_str());
  return step_failed(step, temp, error);
}

std::filesystem::path in_dir(const std::filesystem::path& dir, const std::string& name) {
  return dir.empty() ? std::filesystem::path(name) : dir / name;
}

}  // namespace

std::expected<StagedFile, AtomicWriteError> stage_file(const std::filesystem::path& target,
                                                       std::string_view bytes, bool private_file) {
  auto [dir, name] = KIVO_TRY(split_target(target));
  std::filesystem::path temp;
  auto created = create_leased_fresh(
      temp, [&] { return in_dir(dir, "." + name + "." + uuid_v4_hex() + ".tmp"); },
      LeasedKind::File, private_file ? 0600 : 0666);
  if (!created) return step_failed(Step::Create, temp, created.error());
  KIVO_TRY(fill(*created, temp, bytes));
  return StagedFile{std::move(temp), std::move(*created)};
}

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        const AtomicWriteOptions& options) {
  auto [dir, name] = KIVO_TRY(split_target(target));
  StagedFile staged;
  if (options.temp_name.empty()) {
    staged = KIVO_TRY(stage_file(target, bytes, options.private_file));
  } else {
    staged.temp = in_dir(dir, options.temp_name);
    int fd = ::open(staged.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                    options.private_file ? 0600 : 0666);
    if (fd < 0) return step_failed(Step::Create, staged.temp, errno);
    staged.lease = FileLease(fd);
    // A reused fixed-name temporary keeps the bits it was created with.
    if (options.private_file) (void)::fchmod(fd, 0600);
    KIVO_TRY(fill(staged.lease, staged.temp, bytes));
  }
  // Renamed while still held: the name never stands unheld before it is the target's.
  int error = 0;
  if (options.replace_existing) {
    if (::rename(staged.temp.c_str(), target.c_str()) != 0) error = errno;
  } else {
    error = rename_no_replace(staged.temp, target);
  }
  staged.lease.release();  // synced already: nothing a late close could lose
  if (error != 0) {
    (void)::unlink(staged.temp.c_str());
    return step_failed(Step::Rename, staged.temp, error);
  }
  const std::filesystem::path where = dir.empty() ? std::filesystem::path(".") : dir;
  sync_directory(where);
  remove_stale_temps(where);
  return {};
}

}  // namespace kivo::base
