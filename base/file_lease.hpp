#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

namespace kivo::base {

/// A temporary file or directory this process is still filling: an
/// exclusive `flock` on an open descriptor marks it as in use. The lock goes
/// with the descriptor, so it ends when the lease is dropped and when the
/// process dies, however it dies; `remove_if_abandoned` takes only what no
/// live process holds. Move-only; not thread-safe.
class FileLease {
 public:
  FileLease() = default;
  /// Takes ownership of `fd`; a lease only when it holds the lock.
  explicit FileLease(int fd) : fd_(fd) {}
  FileLease(FileLease&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLease& operator=(FileLease&& other) noexcept;
  FileLease(const FileLease&) = delete;
  FileLease& operator=(const FileLease&) = delete;
  ~FileLease() { release(); }

  /// The open descriptor (a file's is writable), -1 once released.
  int fd() const { return fd_; }
  /// Closes the descriptor, ending the lease.
  void release();

 private:
  int fd_ = -1;
};

/// Creates `path` exclusively (`mode` before the umask, private by
/// default), open for writing, and holds it. The error is an errno value;
/// ESTALE when another process cleaned the new file away before the lock was
/// taken (try again under a fresh name).
[[nodiscard]] std::expected<FileLease, int> create_leased_file(const std::filesystem::path& path,
                                                               unsigned mode = 0600);

/// Creates the directory `path` (mode 0700) and holds it; errors as for
/// `create_leased_file`.
[[nodiscard]] std::expected<FileLease, int> create_leased_dir(const std::filesystem::path& path);

/// What `create_leased_fresh` makes.
enum class LeasedKind : unsigned char { File, Directory };

/// How many names `create_leased_fresh` tries.
inline constexpr int kFreshNameTries = 8;

/// Creates a file (`create_leased_file` with `mode`) or a directory
/// (`create_leased_dir`) under a name `fresh` makes anew for each try, and
/// holds it: a name another process's clean-up took before the lock was
/// (ESTALE) is given up for a fresh one, up to `kFreshNameTries` names;
/// other errors end it at once. `path` is left naming the last name tried.
[[nodiscard]] std::expected<FileLease, int> create_leased_fresh(
    std::filesystem::path& path, const std::function<std::filesystem::path()>& fresh,
    LeasedKind kind, unsigned mode = 0600);

/// Holds an existing file or directory unless another process holds it
/// (EWOULDBLOCK then); ENOENT when it is gone, also once the lock is taken.
[[nodiscard]] std::expected<FileLease, int> try_lease_existing(const std::filesystem::path& path);

/// Removes `path` (a file, or a directory with everything in it) unless a
/// live process holds it; true when it was removed. A symbolic link is never
/// followed, nor removed.
bool remove_if_abandoned(const std::filesystem::path& path);

/// `remove_if_abandoned` for every entry of `dir` whose name `ours` accepts.
void remove_abandoned_in(const std::filesystem::path& dir,
                         const std::function<bool(std::string_view name)>& ours);

/// The process's file mode creation mask, read without changing it (which
/// `umask` cannot do safely while other threads create files).
unsigned process_umask();

namespace testing {
/// Test seam: while set, `between(path)` runs each time a leased file or
/// directory has just been made, before it is locked (where another
/// process's clean-up may take it), until it returns true.
void before_lease_taken(std::function<bool(const std::filesystem::path&)> between);
}  // namespace testing

/// ".<name>.<32 lower-case hex digits>.<tag>": the names of our temporary
/// files (tag "tmp") and set-aside copies (tag "old").
bool is_hidden_temp_name(std::string_view name, std::string_view tag);

}  // namespace kivo::base
