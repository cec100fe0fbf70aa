#include "sdk/user/registry.hpp"

#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/params/param_file.hpp"
#include "sdk/params/toml_writer.hpp"
#include "sdk/user/paths.hpp"

namespace kivo::sdk {

namespace fs = std::filesystem;

UserInfo UserInfo::default_user() {
  std::string now = user::now_rfc3339();
  return UserInfo{"", "Default", std::nullopt, true, now, now, std::nullopt};
}

namespace {

using core::payload::ParamArray;
using core::payload::ParamTable;
using core::payload::ParamValue;
using Parsed = std::expected<UserRegistryFile, user::UserDataError>;

std::unexpected<user::UserDataError> shape_error(std::string text) {
  return std::unexpected(user::UserDataError::registry(std::move(text)));
}

std::expected<std::string, user::UserDataError> required_string(const ParamTable& t,
                                                                std::string_view key,
                                                                std::string_view where) {
  const ParamValue* node = core::payload::find_key(t, key);
  if (node == nullptr) return shape_error(fmt::format("{}missing key '{}'", where, key));
  if (!node->is_string()) {
    return shape_error(fmt::format("{}key '{}' must be a string", where, key));
  }
  return *node->as_string();
}

std::expected<std::optional<std::string>, user::UserDataError> optional_string(
    const ParamTable& t, std::string_view key, std::string_view where) {
  const ParamValue* node = core::payload::find_key(t, key);
  if (node == nullptr) return std::optional<std::string>();
  if (!node->is_string()) {
    return shape_error(fmt::format("{}key '{}' must be a string", where, key));
  }
  return std::optional<std::string>(*node->as_string());
}

Parsed parse_registry(const ParamTable& t) {
  UserRegistryFile out;
  out.current_user_id = KIVO_TRY(required_string(t, "current_user_id", ""));
  const ParamValue* users = core::payload::find_key(t, "users");
  if (users == nullptr) return shape_error("missing key 'users'");
  const ParamArray* list = users->as_array();
  if (list == nullptr) return shape_error("key 'users' must be an array of tables");
  for (std::size_t i = 0; i < list->size(); ++i) {
    std::string where = fmt::format("users[{}]: ", i);
    const ParamTable* u = (*list)[i].as_table();
    if (u == nullptr) return shape_error(where + "must be a table");
    UserInfo info;
    info.user_id = KIVO_TRY(required_string(*u, "user_id", where));
    info.display_name = KIVO_TRY(required_string(*u, "display_name", where));
    info.description = KIVO_TRY(optional_string(*u, "description", where));
    const ParamValue* is_default = core::payload::find_key(*u, "is_default");
    if (is_default == nullptr) return shape_error(where + "missing key 'is_default'");
    if (!is_default->is_boolean()) return shape_error(where + "key 'is_default' must be a boolean");
    info.is_default = *is_default->as_boolean();
    info.created_at = KIVO_TRY(required_string(*u, "created_at", where));
    info.updated_at = KIVO_TRY(required_string(*u, "updated_at", where));
    info.external_id = KIVO_TRY(optional_string(*u, "external_id", where));
    out.users.push_back(std::move(info));
  }
  return out;
}

std::expected<void, user::UserDataError> append_entry(std::string& out, std::string_view key,
                                                      const ParamValue& value) {
  auto text = toml_writer::inline_value(value);
  if (!text) return shape_error(text.error().message());
  out += toml_writer::key(key) + " = " + *text + "\n";
  return {};
}

std::expected<void, user::UserDataError> append_string(std::string& out, std::string_view key,
                                                       const std::string& value) {
  return append_entry(out, key, ParamValue(value));
}

// Age of the lock file's modification time; none when it cannot be read.
std::optional<std::chrono::nanoseconds> lock_age(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto to_ns = [](const timespec& ts) {
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  return to_ns(now) - to_ns(st.st_mtim);
}

// Past the stale age either way: a lock far in the future (the clock was set
// back) would otherwise block every user operation until the clock caught up.
bool is_stale(std::chrono::nanoseconds age, const RegistryLockOptions& options) {
  return age > options.stale_after || age < -options.stale_after;
}

// The users directory's kernel lock, held while a waiter judges or changes
// who owns `registry.lock`, so that two waiters never both act on one file.
class DirectoryLock {
 public:
  explicit DirectoryLock(const fs::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Whether `path` still names the file open as `fd`.
bool names_file(const fs::path& path, int fd) {
  struct stat at_path {};
  struct stat open_file {};
  return ::stat(path.c_str(), &at_path) == 0 && ::fstat(fd, &open_file) == 0 &&
         at_path.st_dev == open_file.st_dev && at_path.st_ino == open_file.st_ino;
}

// Marks the lock file as held by this process: its id as text, a fresh
// modification time (so that no waiter judges it stale). A write that fails
// leaves a lock that waiters treat as an older version's.
void stamp_holder(int fd) {
  std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  (void)::futimens(fd, nullptr);
}

// The open lock file, taken over, when its holder died: nobody holds its
// kernel lock and it names a holder (an older version's empty lock file does
// not, and is left to the age rule). -1 when it is held, gone or not ours.
int take_over_if_holder_died(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    return -1;
  }
  // A holder that released unlinked the file before letting go of the kernel
  // lock, so a file still at the path is a dead holder's.
  DirectoryLock dir(lock.parent_path());
  if (!dir.held() || !names_file(lock, fd)) {
    ::close(fd);
    return -1;
  }
  stamp_holder(fd);
  return fd;
}

std::atomic<bool> g_operation_lock_poisoned{false};

std::mutex& operation_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

RegistryLockGuard::~RegistryLockGuard() {
  if (fd_ < 0) return;
  {
    // Unlinked before the kernel lock goes, and only while the path still
    // names our file: a waiter may have broken it by age and taken a new one.
    DirectoryLock dir(path_.parent_path());
    if (names_file(path_, fd_)) (void)::unlink(path_.c_str());
  }
  ::close(fd_);
}

SdkResult<UserRegistryFile> UserRegistry::load() {
  fs::path path = user::registry_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return UserRegistryFile{"", {UserInfo::default_user()}};
  }
  auto text = params::read_text_file(path);
  if (!text) {
    return std::unexpected(internal_error::registry_read(path, text.error().message()));
  }
  auto table = params::parse_toml(*text, path);
  if (!table) return std::unexpected(internal_error::registry_parse(path, table.error()));
  auto registry = parse_registry(*table);
  if (!registry) {
    return std::unexpected(internal_error::registry_parse(path, registry.error().message()));
  }
  auto& users = registry->users;
  bool has_default = false;
  bool has_current = false;
  for (const auto& u : users) {
    has_default = has_default || u.is_default;
    has_current = has_current || u.user_id == registry->current_user_id;
  }
  if (!has_default) users.insert(users.begin(), UserInfo::default_user());
  if (!has_current) registry->current_user_id.clear();
  return std::move(*registry);
}

SdkResult<void> UserRegistry::save(const UserRegistryFile& registry) {
  fs::path dir = user::users_dir();
  std::error_code ec;
  base::create_private_directories(dir, ec);
  if (ec) return std::unexpected(internal_error::users_dir_create(dir, ec.message()));
  auto text = user::registry_to_toml(registry);
  if (!text) return std::unexpected(internal_error::registry_serialize(text.error().message()));
  fs::path path = user::registry_path();
  // Flushed before the rename (and the directory after): a crash must not
  // leave an empty registry that every later load refuses.
  constexpr std::string_view kTempName = "registry.toml.tmp";
  auto written = base::write_file_atomic(
      path, *text,
      {.temp_name = std::string(kTempName), .replace_existing = true, .private_file = true});
  if (!written) {
    return std::unexpected(internal_error::registry_write(path, dir / kTempName, written.error()));
  }
  return {};
}

SdkResult<RegistryLockGuard> UserRegistry::acquire_lock(const RegistryLockOptions& options) {
  fs::path dir = user::users_dir();
  std::error_code ec;
  base::create_private_directories(dir, ec);
  if (ec) return std::unexpected(internal_error::users_dir_create(dir, ec.message()));
  fs::path lock = dir / "registry.lock";
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // A waiter that opened the new file may hold its kernel lock for a
      // moment; it lets go on seeing it empty.
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      stamp_holder(fd);
      return RegistryLockGuard(lock, fd);
    }
    if (errno != EEXIST) {
      return std::unexpected(internal_error::registry_lock(lock, base::errno_text(errno)));
    }
    if (int taken = take_over_if_holder_died(lock); taken >= 0) {
      return RegistryLockGuard(lock, taken);
    }
    if (auto age = lock_age(lock); age && is_stale(*age, options)) {
      KIVO_TRY(user::break_lock_if_stale(lock, options));
      continue;
    }
    std::this_thread::sleep_for(options.poll);
  }
  return std::unexpected(internal_error::registry_lock_timeout(lock));
}

SdkResult<UserInfo> UserRegistry::find_user(std::string_view user_id) {
  UserRegistryFile registry = KIVO_TRY(load());
  for (const auto& u : registry.users) {
    if (u.user_id == user_id) return u;
  }
  return std::unexpected(internal_error::user_not_found(user_id));
}

SdkResult<UserInfo> UserRegistry::current_user_info() {
  UserRegistryFile registry = KIVO_TRY(load());
  for (const auto& u : registry.users) {
    if (u.user_id == registry.current_user_id) return u;
  }
  return UserInfo::default_user();
}

namespace user {

SdkError user_unavailable() {
  auto current = UserRegistry::current_user_info();
  if (current) return internal_error::user_not_available();
  return internal_error::user_not_available(current.error());
}

SdkResult<void> break_lock_if_stale(const fs::path& lock, const RegistryLockOptions& options) {
  // Staleness is judged again under a kernel lock on the directory, so that of
  // two waiters that both saw the old lock only one breaks it, and the other
  // never deletes the fresh lock the first then takes. Older versions see
  // only the lock file.
  int error = 0;
  {
    DirectoryLock dir(lock.parent_path());
    if (!dir.held()) return {};  // the caller polls again
    auto age = lock_age(lock);
    if (age && is_stale(*age, options) && ::unlink(lock.c_str()) != 0 && errno != ENOENT) {
      error = errno;
    }
  }
  if (error != 0) {
    return std::unexpected(internal_error::registry_lock_stale(lock, base::errno_text(error)));
  }
  return {};
}

std::expected<std::string, user::UserDataError> registry_to_toml(const UserRegistryFile& registry) {
  std::string out;
  KIVO_TRY(append_string(out, "current_user_id", registry.current_user_id));
  if (registry.users.empty()) out += "users = []\n";
  for (const auto& u : registry.users) {
    out += "\n[[users]]\n";
    KIVO_TRY(append_string(out, "user_id", u.user_id));
    KIVO_TRY(append_string(out, "display_name", u.display_name));
    if (u.description) KIVO_TRY(append_string(out, "description", *u.description));
    KIVO_TRY(append_entry(out, "is_default", ParamValue(u.is_default)));
    KIVO_TRY(append_string(out, "created_at", u.created_at));
    KIVO_TRY(append_string(out, "updated_at", u.updated_at));
    if (u.external_id) KIVO_TRY(append_string(out, "external_id", *u.external_id));
  }
  return out;
}

std::string now_rfc3339() { return base::now_rfc3339_utc(); }

std::optional<std::string> normalize_optional_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto trimmed = base::trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

OperationLockGuard::OperationLockGuard(std::unique_lock<std::mutex> lock)
    : lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

OperationLockGuard::~OperationLockGuard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
    g_operation_lock_poisoned.store(true);
  }
}

SdkResult<OperationLockGuard> operation_lock() {
  std::unique_lock lock(operation_mutex());
  if (g_operation_lock_poisoned.load()) {
    return std::unexpected(internal_error::user_operation_lock_poisoned());
  }
  return OperationLockGuard(std::move(lock));
}

}  // namespace user
}  // namespace kivo::sdk
