#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/try_make.hpp"
#include "sdk/error/sdk_error.hpp"

/// The SDK's `Internal` errors by name. Each text is written once, in
/// internal_errors.cpp; applications see it after "Internal error: ".
namespace kivo::sdk::internal_error {

namespace fs = std::filesystem;

// --- The SDK's own resources ------------------------------------------------------

/// A runtime, descriptor or thread the system refused (none left): its text.
SdkError not_made(const base::MakeError& error);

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
/// A save refused because the file it would replace cannot be kept.
SdkError param_file_unreadable(const fs::path& path, std::string_view why);
SdkError param_file_set_aside(const fs::path& path, std::string_view why, const fs::path& aside,
                              std::string_view move_error);
SdkError params_serialize(std::string_view why);
SdkError directory_create(const fs::path& dir, std::string_view why);
/// A failed atomic write of the file `target`, named `label` ("param file").
SdkError atomic_write(std::string_view label, const fs::path& target,
                      const base::AtomicWriteError& e);
SdkError user_not_available();
/// "SDK user is not available: " and what keeps the user away (an internal
/// error's own text, another error's display text).
SdkError user_not_available(const SdkError& cause);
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

// --- User data bundles ---------------------------------------------------------------

/// "failed to read <what>: <why>"; `what` is a path or names what was read.
SdkError read_failed(std::string_view what, std::string_view why);
SdkError create_failed(std::string_view path, std::string_view why);
SdkError open_failed(std::string_view path, std::string_view why);
SdkError export_dir_create(std::string_view dir, std::string_view why);
SdkError export_path_not_zip();
SdkError export_path_not_file(std::string_view path);
SdkError no_calibration_data(std::string_view display_name);
SdkError bundle_owner_name_empty();
SdkError bundle_without_devices();
SdkError manifest_too_new(std::uint32_t version, std::uint32_t supported);
SdkError present_without_path(std::string_view component);
SdkError bag_without_file_name();
SdkError bag_outside_devices(std::string_view bag);
SdkError bag_of_other_glove(std::string_view device_sn, std::string_view bag);
SdkError bag_outside(std::string_view dir, std::string_view bag);
SdkError run_without_bags(std::string_view run);
SdkError duplicate_bag(std::string_view run, std::string_view file_name);
/// A run without one bag per motion step (`steps` of them).
SdkError run_incomplete(std::string_view run, int steps);
SdkError manifest_entry_start(std::string_view why);
SdkError manifest_write(std::string_view why);
SdkError zip_entry_start(std::string_view entry, std::string_view why);
SdkError zip_entry_write(std::string_view entry, std::string_view why);
SdkError zip_finish(std::string_view why);
SdkError zip_extract(std::string_view why);
SdkError staging_canonicalize(std::string_view why);
SdkError staging_dir_create(std::string_view dir, std::string_view why);
SdkError staged_hand_model_missing(std::string_view path);
SdkError staged_tactile_file_missing(std::string_view path);
SdkError tactile_model_stage(std::string_view from, std::string_view to, std::string_view why);
SdkError run_bag_copy(std::string_view from, std::string_view to, std::string_view why);
/// Publishing an exported bundle file: the rename, moving the old one aside, and a failed
/// rename whose old bundle could not be put back either.
SdkError bundle_publish(std::string_view from, std::string_view to, std::string_view why);
SdkError bundle_backup(std::string_view from, std::string_view to, std::string_view why);
SdkError bundle_restore(std::string_view from, std::string_view to, std::string_view why,
                        std::string_view backup, std::string_view restore_why);
/// The same for an imported directory.
SdkError dir_publish(std::string_view from, std::string_view to, std::string_view why);
SdkError dir_move_aside(std::string_view dir, std::string_view why);
SdkError dir_restore(std::string_view from, std::string_view to, std::string_view why,
                     std::string_view preserved, std::string_view restore_why);

// --- The SDK manager ------------------------------------------------------------------

/// Work handed to another thread that its runtime dropped unrun; `why` is
/// the runtime's text.
SdkError work_not_run(std::string_view why);

// --- First hand over the device library ----------------------------------------------

SdkError hand_list_failed(std::string_view why);
SdkError hand_open_failed(std::string_view why);
SdkError handedness_read_failed(std::string_view why);
SdkError handedness_invalid(unsigned code);

}  // namespace kivo::sdk::internal_error
