#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/error/sdk_error.hpp"
#include "sdk/user/user_error.hpp"

namespace kivo::sdk {

/// One SDK user; fields in the order they are written.
struct UserInfo {
  std::string user_id;  ///< "" for the default user, "u_" + 32 hex digits for created users
  std::string display_name;
  std::optional<std::string> description;
  bool is_default = false;
  std::string created_at;  ///< RFC 3339, UTC, "+00:00"
  std::string updated_at;
  std::optional<std::string> external_id;

  /// The default user: empty id, "Default", both times now.
  static UserInfo default_user();

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

/// The content of `registry.toml`.
struct UserRegistryFile {
  std::string current_user_id;  ///< "" is the default user
  std::vector<UserInfo> users;

  friend bool operator==(const UserRegistryFile&, const UserRegistryFile&) = default;
};

/// Holds `registry.lock`; the lock is the file's existence, so other
/// processes (older versions too) see it. The holder also keeps a kernel lock
/// (`flock`) on the file and writes its process id into it: a waiter that gets
/// that kernel lock on a non-empty file knows the holder died and takes the
/// file over at once. Releasing deletes the file if it is still ours.
class RegistryLockGuard {
 public:
  /// Takes ownership of `fd`, the open lock file at `path`.
  RegistryLockGuard(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  RegistryLockGuard(RegistryLockGuard&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
    other.path_.clear();
  }
  RegistryLockGuard& operator=(RegistryLockGuard&&) = delete;
  RegistryLockGuard(const RegistryLockGuard&) = delete;
  RegistryLockGuard& operator=(const RegistryLockGuard&) = delete;
  ~RegistryLockGuard();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

/// Waiting for `registry.lock`.
struct RegistryLockOptions {
  int attempts = 200;                                   ///< tries before giving up
  std::chrono::milliseconds poll{10};                   ///< sleep between tries
  std::chrono::seconds stale_after{30};                 ///< age at which a lock is broken
};

/// The list of SDK users in `<users dir>/registry.toml`, read afresh by every
/// operation. Every read-modify-write runs under `acquire_lock`.
class UserRegistry {
 public:
  /// The registry; without a file, the implicit default user alone. Repairs
  /// a missing default user and an unknown current id in memory only.
  [[nodiscard]] static SdkResult<UserRegistryFile> load();
  /// Writes the registry atomically and durably; callers hold the lock.
  [[nodiscard]] static SdkResult<void> save(const UserRegistryFile& registry);
  /// Takes `registry.lock`: at once when its holder died, breaking one older
  /// than `stale_after`, otherwise polling `attempts` times.
  [[nodiscard]] static SdkResult<RegistryLockGuard> acquire_lock(
      const RegistryLockOptions& options = {});
  /// A copy of the user with exactly this id.
  [[nodiscard]] static SdkResult<UserInfo> find_user(std::string_view user_id);
  /// The current user; a fresh default record when the registry names none.
  [[nodiscard]] static SdkResult<UserInfo> current_user_info();
};

namespace user {

/// The registry as TOML text: `current_user_id` first, then one `[[users]]`
/// per user with keys in declaration order; absent optional fields left out.
[[nodiscard]] std::expected<std::string, user::UserDataError> registry_to_toml(
    const UserRegistryFile& registry);

/// Deletes `lock` when it is still stale once the users directory's kernel
/// lock is held; a lock that became fresh meanwhile stays.
[[nodiscard]] SdkResult<void> break_lock_if_stale(const std::filesystem::path& lock,
                                                  const RegistryLockOptions& options);

/// Now as RFC 3339 text in UTC.
std::string now_rfc3339();

/// Trimmed of Unicode white space; blank becomes none.
std::optional<std::string> normalize_optional_text(std::optional<std::string_view> text);

/// Holds the process-wide user-operation lock.
class OperationLockGuard {
 public:
  explicit OperationLockGuard(std::unique_lock<std::mutex> lock);
  OperationLockGuard(OperationLockGuard&&) noexcept = default;
  OperationLockGuard& operator=(OperationLockGuard&&) = delete;
  /// A guard released while an exception unwinds poisons the lock.
  ~OperationLockGuard();

 private:
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

/// Takes the user-operation lock; fails for good once a holder was unwound
/// by an exception.
[[nodiscard]] SdkResult<OperationLockGuard> operation_lock();

/// The error of a parameter store without a user: "SDK user is not
/// available", with the registry's own failure (naming its file) when the
/// registry cannot be read now.
SdkError user_unavailable();

}  // namespace user
}  // namespace kivo::sdk
