#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/fd_write.hpp"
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

// ".<name>.<32 hex digits>.tmp", the default temporary name.
bool is_default_temp_name(std::string_view name) {
  constexpr std::size_t kHex = 32;
  if (name.size() < 1 + 1 + 1 + kHex + 4 || name[0] != '.' || !name.ends_with(".tmp")) return false;
  std::string_view id = name.substr(name.size() - 4 - kHex, kHex);
  if (name[name.size() - 4 - kHex - 1] != '.') return false;
  return id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A process killed between creating and renaming its temporary file leaves
// it behind for good; the next writer to the directory clears such files
// once no writer can still be using them.
void remove_stale_temps(const std::filesystem::path& dir) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kRescan = std::chrono::minutes(1);
  constexpr std::time_t kStaleSeconds = 3600;
  {
    static std::mutex mutex;
    static std::map<std::filesystem::path, Clock::time_point> scanned;
    std::lock_guard lock(mutex);
    auto now = Clock::now();
    auto [it, fresh] = scanned.try_emplace(dir, now);
    if (!fresh && now - it->second < kRescan) return;
    it->second = now;
  }
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec) return;
  const std::time_t cutoff = std::time(nullptr) - kStaleSeconds;
  for (const auto& entry : entries) {
    if (!is_default_temp_name(entry.path().filename().native())) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime < cutoff) (void)::unlink(entry.path().c_str());
  }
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
  int fd = ::open(temp.c_str(), flags, options.private_file ? 0600 : 0666);
  if (fd < 0) {
    int error = errno;
    return std::unexpected(AtomicWriteError{Step::Create, temp, errno_text(error), error});
  }
  // A reused fixed-name temporary keeps the bits it was created with.
  if (options.private_file && !options.temp_name.empty()) (void)::fchmod(fd, 0600);

  auto fail = [&](Step step, int error) {
    if (fd >= 0) (void)::close(fd);
    (void)::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{step, temp, errno_text(error), error});
  };
  if (auto written = write_all(fd, bytes); !written) return fail(Step::Write, written.error());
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
  remove_stale_temps(dir.empty() ? std::filesystem::path(".") : dir);
  return {};
}

}  // namespace kivo::base
