#include "sdk/error/internal_errors.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace kivo::sdk::internal_error {

namespace {

template <class... Args>
SdkError text(fmt::format_string<Args...> format, Args&&... args) {
  return SdkError::internal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace

// --- Subscription hub and typed subscriptions ------------------------------------

SdkError device_not_registered(std::string_view device) {
  return text("Device '{}' not registered", device);
}
SdkError circular_dependency(std::string_view resource) {
  return text("Circular dependency detected: '{}' depends on itself", resource);
}
SdkError no_handler(std::string_view resource) {
  return text("No handler for virtual resource '{}'", resource);
}
SdkError type_mismatch(std::string_view path, std::string_view expected, std::string_view got) {
  return text("Type mismatch for '{}': expected {}, got {}", path, expected, got);
}
SdkError global_type_mismatch(std::string_view resource, std::string_view expected,
                              std::string_view got) {
  return text("Type mismatch for global '{}': expected {}, got {}", resource, expected, got);
}
SdkError not_subscribable(std::string_view resource) {
  return text("Virtual resource '{}' is not subscribable", resource);
}

// --- Device handles and their logs ---------------------------------------------------

SdkError param_conversion(std::string_view path, std::string_view why) {
  return text("SdkParamStore type conversion failed for '{}': {}", path, why);
}
SdkError set_elf_failed(std::string_view why) { return text("Failed to set ELF: {}", why); }
SdkError device_log_unavailable() { return SdkError::internal("device log unavailable"); }

// --- Parameter files and stores ------------------------------------------------------

SdkError param_file_read(const fs::path& path, std::string_view why) {
  return text("failed to read param file {}: {}", path.string(), why);
}
SdkError param_file_parse(const fs::path& path, std::string_view why) {
  return text("failed to parse param file {}: {}", path.string(), why);
}
SdkError param_file_remove(const fs::path& path, std::string_view why) {
  return text("failed to remove empty param file {}: {}", path.string(), why);
}
SdkError params_serialize(std::string_view why) {
  return text("failed to serialize params: {}", why);
}
SdkError directory_create(const fs::path& dir, std::string_view why) {
  return text("failed to create directory {}: {}", dir.string(), why);
}
SdkError atomic_write(std::string_view label, const fs::path& target,
                      const base::AtomicWriteError& e) {
  using Step = base::AtomicWriteError::Step;
  const std::string temp = e.temp_path.string();
  switch (e.step) {
    case Step::NoParent:
      return text("{} path has no parent: {}", label, target.string());
    case Step::NoFileName:
      return text("{} path has no file name: {}", label, target.string());
    case Step::Create:
      return text("failed to create temporary {} {}: {}", label, temp, e.system_error);
    case Step::Write:
      return text("failed to write temporary {} {}: {}", label, temp, e.system_error);
    case Step::Sync:
      return text("failed to sync temporary {} {}: {}", label, temp, e.system_error);
    case Step::Rename:
      return text("failed to replace {} {} with {}: {}", label, target.string(), temp,
                  e.system_error);
  }
  return SdkError::internal("atomic write failed");
}
SdkError user_not_available() { return SdkError::internal("SDK user is not available"); }
SdkError user_changed(std::string_view expected, std::string_view current) {
  return text("SDK user changed during operation: expected '{}', current '{}'", expected, current);
}

// --- SDK users -----------------------------------------------------------------------

SdkError user_not_found(std::string_view user_id) {
  return text("SDK user '{}' not found", user_id);
}
SdkError invalid_user_id(std::string_view user_id) {
  return text("invalid SDK user id for storage: {}", base::debug_quote(user_id));
}
SdkError invalid_device_sn(std::string_view device_sn) {
  return text("invalid device serial number '{}'; expected a non-empty safe device serial name",
              device_sn);
}
SdkError display_name_taken(std::string_view display_name) {
  return text("SDK user display_name '{}' already exists", display_name);
}
SdkError external_id_bound(std::string_view external_id) {
  return text("external_id '{}' is already bound to an SDK user", external_id);
}
SdkError display_name_empty() { return SdkError::internal("user display_name must not be empty"); }
SdkError default_user_unmodifiable() {
  return SdkError::internal("default SDK user cannot be modified");
}
SdkError default_user_undeletable() {
  return SdkError::internal("default SDK user cannot be deleted");
}
SdkError user_dir_create(const fs::path& dir, std::string_view why) {
  return text("failed to create SDK user directory {}: {}", dir.string(), why);
}
SdkError user_dir_remove(const fs::path& dir, std::string_view why) {
  return text(
      "failed to remove SDK user directory {}; user registry was left unchanged, retry "
      "delete_user: {}",
      dir.string(), why);
}
SdkError users_dir_create(const fs::path& dir, std::string_view why) {
  return text("failed to create SDK users directory {}: {}", dir.string(), why);
}
SdkError registry_read(const fs::path& path, std::string_view why) {
  return text("failed to read SDK user registry {}: {}", path.string(), why);
}
SdkError registry_parse(const fs::path& path, std::string_view why) {
  return text("failed to parse SDK user registry {}: {}", path.string(), why);
}
SdkError registry_serialize(std::string_view why) {
  return text("failed to serialize user registry: {}", why);
}
SdkError registry_write(const fs::path& path, const fs::path& temp,
                        const base::AtomicWriteError& e) {
  if (e.step == base::AtomicWriteError::Step::Rename) {
    return text("failed to replace SDK user registry {}: {}", path.string(), e.system_error);
  }
  return text("failed to write SDK user registry temp file {}: {}", temp.string(), e.system_error);
}
SdkError registry_lock(const fs::path& lock, std::string_view why) {
  return text("failed to acquire SDK user registry lock {}: {}", lock.string(), why);
}
SdkError registry_lock_timeout(const fs::path& lock) {
  return text("timed out acquiring SDK user registry lock {}", lock.string());
}
SdkError registry_lock_stale(const fs::path& lock, std::string_view why) {
  return text("failed to remove stale SDK user registry lock {}: {}", lock.string(), why);
}
SdkError user_operation_lock_poisoned() {
  return SdkError::internal("SDK user operation lock is poisoned");
}
SdkError hand_model_write(const fs::path& target, const base::AtomicWriteError& e) {
  if (e.step == base::AtomicWriteError::Step::Rename) {
    return text("failed to publish hand model {} -> {}: {}", e.temp_path.string(), target.string(),
                e.system_error);
  }
  return text("failed to write temporary hand model {}: {}", e.temp_path.string(), e.system_error);
}

}  // namespace kivo::sdk::internal_error
