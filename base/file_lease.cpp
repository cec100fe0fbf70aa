/*
 * Marks files and directories as in use with `flock` on an open descriptor, and clears away those
 * nobody holds. Making a name and locking it are two steps, so a cleaner can get in between:
 * `hold_new` finds this out from the link count and reports ESTALE, on which `create_leased_fresh`
 * goes on to another name. Cleaning tries the same lock without waiting and removes the path while
 * still holding it. The test seam runs in the gap between the two steps, through `made`.
 */
#include "base/file_lease.hpp"

#include <atomic>
#include <cerrno>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::base {

namespace {

struct Seam {
  std::mutex mutex;
  std::function<bool(const std::filesystem::path&)> between;
};
Seam& seam() {
  static Seam s;
  return s;
}
// Lets `made` return after a single load when no callback is set. It is stored only under the
// seam's mutex, together with `between`.
std::atomic<bool> g_seam_set{false};

// Taken out while it runs, so that what it makes itself does not call it.
void made(const std::filesystem::path& path) {
  if (!g_seam_set.load(std::memory_order_acquire)) return;
  std::function<bool(const std::filesystem::path&)> between;
  {
    std::lock_guard lock(seam().mutex);
    between.swap(seam().between);
    g_seam_set.store(false, std::memory_order_release);
  }
  // Empty when another thread took the callback out between the load above and the lock.
  if (!between || between(path)) return;
  std::lock_guard lock(seam().mutex);
  // A callback set while this one ran stays, and the old one is dropped.
  if (seam().between) return;
  seam().between = std::move(between);
  g_seam_set.store(true, std::memory_order_release);
}

int flock_retrying(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

/// Locks a descriptor just made for a new name. A cleaner that opened the
/// name first may have removed it meanwhile: then the inode has no name left.
std::expected<FileLease, int> hold_new(int fd) {
  // Owns the descriptor before anything can fail, so each error return below closes it.
  FileLease lease(fd);
  // Waits without LOCK_NB: a cleaner may hold the lock for a moment, and the link count tells
  // afterwards what it did.
  if (int error = flock_retrying(fd, LOCK_EX); error != 0) return std::unexpected(error);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (st.st_nlink == 0) return std::unexpected(ESTALE);
  return lease;
}

}  // namespace

FileLease& FileLease::operator=(FileLease&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileLease::release() {
  // `fd_` becomes -1 before the close, so a second release, or the destructor after one, does
  // nothing.
  if (fd_ >= 0) (void)::close(std::exchange(fd_, -1));
}

std::expected<FileLease, int> create_leased_file(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL fails with EEXIST instead of opening a file that is already there. O_CLOEXEC keeps the
  // descriptor out of programs this process executes, which would otherwise keep the lock alive
  // after the lease ends.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(errno);
  made(path);
  return hold_new(fd);
}

std::expected<FileLease, int> create_leased_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(errno);
  made(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The directory was made just above, so a missing one was cleaned away: the same case as a link
  // count of 0 in `hold_new`.
  if (fd < 0) return std::unexpected(errno == ENOENT ? ESTALE : errno);
  return hold_new(fd);
}

std::expected<FileLease, int> create_leased_fresh(std::filesystem::path& path,
                                                 const std::function<std::filesystem::path()>& fresh,
                                                 LeasedKind kind, unsigned mode) {
  // Starts as ESTALE so that the loop condition lets the first try through.
  std::expected<FileLease, int> created = std::unexpected(ESTALE);
  for (int tried = 0; tried < kFreshNameTries && !created && created.error() == ESTALE; ++tried) {
    path = fresh();
    created = kind == LeasedKind::File ? create_leased_file(path, mode) : create_leased_dir(path);
  }
  return created;
}

std::expected<FileLease, int> try_lease_existing(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  FileLease lease(fd);
  if (int error = flock_retrying(fd, LOCK_EX | LOCK_NB); error != 0) return std::unexpected(error);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  // The name can go between the open and the lock; a lock on an inode without a name is reported
  // like a failed open.
  if (st.st_nlink == 0) return std::unexpected(ENOENT);
  return lease;
}

bool remove_if_abandoned(const std::filesystem::path& path) {
  struct stat st {};
  // `lstat` looks at a symbolic link itself, so a link fails the type check below, as do pipes and
  // sockets. O_NOFOLLOW and O_DIRECTORY on the open refuse a link, or a non-directory in a
  // directory's place, put there since.
  if (::lstat(path.c_str(), &st) != 0) return false;
  const bool dir = S_ISDIR(st.st_mode);
  if (!dir && !S_ISREG(st.st_mode)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (dir ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  FileLease lease(fd);
  if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) return false;  // its writer lives
  // Removed while locked: a writer that opened the name meanwhile sees it go.
  std::error_code ec;
  // On an error `remove_all` returns the largest count, not 0, so `ec` has to be checked as well.
  if (dir) return std::filesystem::remove_all(path, ec) > 0 && !ec;
  return ::unlink(path.c_str()) == 0;
}

void remove_abandoned_in(const std::filesystem::path& dir,
                         const std::function<bool(std::string_view name)>& ours) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec) return;
  for (const auto& entry : entries) {
    if (ours(entry.path().filename().native())) (void)remove_if_abandoned(entry.path());
  }
}

unsigned process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      // Octal: "Umask:\t0022" gives 022, as `stoul` skips the tab left after the six characters of
      // the label.
      return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777u;
    } catch (const std::exception&) {
      break;
    }
  }
  return 022;  // the usual default, for kernels that do not show it
}

namespace testing {
void before_lease_taken(std::function<bool(const std::filesystem::path&)> between) {
  std::lock_guard lock(seam().mutex);
  // Read before the move below empties `between`; passing an empty function switches the seam off.
  g_seam_set.store(static_cast<bool>(between), std::memory_order_release);
  seam().between = std::move(between);
}
}  // namespace testing

bool is_hidden_temp_name(std::string_view name, std::string_view tag) {
  constexpr std::size_t kHex = 32;
  const std::size_t tail = kHex + 1 + tag.size();  // "<hex>.<tag>"
  // The shortest match has one character as its name: with tag "tmp" the tail is 36 long and
  // ".a.<hex>.tmp" 39. This check also keeps the index arithmetic below in range.
  if (name.size() < 1 + 1 + 1 + tail || name[0] != '.') return false;
  if (name.substr(name.size() - tag.size()) != tag) return false;
  // Positions count from the end, so the name part may contain dots itself.
  if (name[name.size() - tag.size() - 1] != '.' || name[name.size() - tail - 1] != '.') {
    return false;
  }
  std::string_view id = name.substr(name.size() - tail, kHex);
  return id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace kivo::base
