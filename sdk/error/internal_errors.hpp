#pragma once

#include <filesystem>
#include <string_view>

#include "base/atomic_file.hpp"
#include "sdk/error/sdk_error.hpp"

/// The SDK's `Internal` errors by name. Each text is written once, in
/// internal_errors.cpp; applications see it after "Internal error: ".
namespace kivo::sdk::internal_error {

namespace fs = std::filesystem;

// --- Subscription hub and typed subscriptions ------------------------------------

SdkError device_not_registered(std::string_view device);
SdkError circular_dependency(std::string_view resource);
SdkError no_handler(std::string_view resource);
/// `expected` and `got`: type names.
SdkError type_mismatch(std::string_view path, std::string_view expected, std::string_view got);
SdkError global_type_mismatch(std::string_view resource, std::string_view expected,
                              std::string_view got);
SdkError not_subscribable(std::string_view resource);

// --- Device handles and their logs ---------------------------------------------------

/// A value that does not convert to or from the parameter store's form.
SdkError param_conversion(std::string_view path, std::string_view why);
SdkError set_elf_failed(std::string_view why);
SdkError device_log_unavailable();

// --- Parameter files and stores ------------------------------------------------------

SdkError param_file_read(const fs::path& path, std::string_view why);
SdkError param_file_parse(const fs::path& path, std::string_view why);
SdkError param_file_remove(const fs::path& path, std::string_view why);
SdkError params_serialize(std::string_view why);
SdkError directory_create(const fs::path& dir, std::string_view why);
/// A failed atomic write of the file `target`, named `label` ("param file").
SdkError atomic_write(std::string_view label, const fs::path& target,
                      const base::AtomicWriteError& e);
SdkError user_not_available();
SdkError user_changed(std::string_view expected, std::string_view current);

// --- SDK users -----------------------------------------------------------------------

SdkError user_not_found(std::string_view user_id);
SdkError invalid_user_id(std::string_view user_id);
SdkError invalid_device_sn(std::string_view device_sn);
SdkError display_name_taken(std::string_view display_name);
SdkError external_id_bound(std::string_view external_id);
SdkError display_name_empty();
SdkError default_user_unmodifiable();
SdkError default_user_undeletable();
SdkError user_dir_create(const fs::path& dir, std::string_view why);
SdkError user_dir_remove(const fs::path& dir, std::string_view why);
SdkError users_dir_create(const fs::path& dir, std::string_view why);
SdkError registry_read(const fs::path& path, std::string_view why);
SdkError registry_parse(const fs::path& path, std::string_view why);
SdkError registry_serialize(std::string_view why);
/// A failed atomic write of the registry at `path` through the temporary file `temp`.
SdkError registry_write(const fs::path& path, const fs::path& temp,
                        const base::AtomicWriteError& e);
SdkError registry_lock(const fs::path& lock, std::string_view why);
SdkError registry_lock_timeout(const fs::path& lock);
SdkError registry_lock_stale(const fs::path& lock, std::string_view why);
SdkError user_operation_lock_poisoned();
/// A failed atomic write of a user's hand model at `target`.
SdkError hand_model_write(const fs::path& target, const base::AtomicWriteError& e);

}  // namespace kivo::sdk::internal_error
