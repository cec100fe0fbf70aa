/*
 * Puts the facts of a failure into the one sentence an `Internal` error carries. Callers pass
 * names, paths and the underlying cause; each function sets them into fixed wording and hands the
 * string to SdkError::internal, by way of the local `text` helper where there are only plain
 * values to fill in. The functions that take an AtomicWriteError first choose the wording by the
 * step that failed. Nothing here does I/O, checks the condition it reports or keeps state, so the
 * caller must have established the failure, and calls may come in any order.
 */
#include "sdk/error/internal_errors.hpp"

#include <fmt/core.h>

#include "base/text.hpp"

namespace kivo::sdk::internal_error {

namespace {

// The format must be a compile-time constant: fmt checks it against the argument types, so a
// placeholder without an argument does not build. Braces inside an argument's value are printed as
// they are, never read as placeholders.
template <class... Args>
SdkError text(fmt::format_string<Args...> format, Args&&... args) {
  // The formatted string owns its characters, so views and temporaries passed in need to live only
  // until this call returns.
  return SdkError::internal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace

// --- The SDK's own resources ------------------------------------------------------

SdkError not_made(const base::MakeError& error) { return SdkError::internal(error.text); }

// --- Subscription hub and typed subscriptions ------------------------------------

SdkError device_not_registered(std::string_view device) {
  return text("Device '{}' not registered", device);
}
// Names just the resource at which the cycle was noticed, not the chain that led back to it.
SdkError circular_dependency(std::string_view resource) {
  return text("Circular dependency detected: '{}' depends on itself", resource);
}
SdkError no_handler(std::string_view resource) {
  return text("No handler for virtual resource '{}'", resource);
}
// All three parameters are string views, so swapped arguments still compile: the path comes first,
// then the wanted type, then the one found.
SdkError type_mismatch(std::string_view path, std::string_view expected, std::string_view got) {
  return text("Type mismatch for '{}': expected {}, got {}", path, expected, got);
}
// Same order as type_mismatch; the word "global" is what tells the two apart in a log.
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
  // path.string() makes a temporary that lives to the end of the full expression, which is past
  // the formatting. The other functions that take an fs::path rely on the same.
  return text("failed to read param file {}: {}", path.string(), why);
}
SdkError param_file_parse(const fs::path& path, std::string_view why) {
  return text("failed to parse param file {}: {}", path.string(), why);
}
// "empty" is fixed wording, not something tested here: use it only when the file is being removed
// for having nothing left in it.
SdkError param_file_remove(const fs::path& path, std::string_view why) {
  return text("failed to remove empty param file {}: {}", path.string(), why);
}
SdkError param_file_unreadable(const fs::path& path, std::string_view why) {
  return text("refusing to overwrite param file {} that cannot be read: {}", path.string(), why);
}
// Carries two causes: `why` is the parse failure and stands in parentheses, `move_error` is why
// the file could not be moved and comes last. With a.cfg, "bad token", a.old and "denied" it reads
// "refusing to overwrite param file a.cfg that failed to parse (bad token): cannot move it to
// a.old: denied".
SdkError param_file_set_aside(const fs::path& path, std::string_view why, const fs::path& aside,
                              std::string_view move_error) {
  return text("refusing to overwrite param file {} that failed to parse ({}): cannot move it to "
              "{}: {}",
              path.string(), why, aside.string(), move_error);
}
SdkError params_serialize(std::string_view why) {
  return text("failed to serialize params: {}", why);
}
SdkError directory_create(const fs::path& dir, std::string_view why) {
  return text("failed to create directory {}: {}", dir.string(), why);
}
// The failed step decides which of the target, the temporary file and the system error are named,
// so each text speaks of the file that step was working on.
SdkError atomic_write(std::string_view label, const fs::path& target,
                      const base::AtomicWriteError& e) {
  using Step = base::AtomicWriteError::Step;
  // Taken once for the four later steps; the two path checks below do not use it.
  const std::string temp = e.temp_path.string();
  switch (e.step) {
    // For this step and the next the target path itself is at fault, so neither a temporary file
    // nor a system error is told.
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
    // The rename is the one step that involves both files, so both are named, the target first:
    // label "param file", target p and temporary p.tmp give "failed to replace param file p with
    // p.tmp: " and the system error.
    case Step::Rename:
      return text("failed to replace {} {} with {}: {}", label, target.string(), temp,
                  e.system_error);
  }
  // The switch has no default, which lets a compiler warn when a new step lacks a case. A value
  // outside the listed steps ends up here and still yields an error.
  return SdkError::internal("atomic write failed");
}
SdkError user_not_available() { return SdkError::internal("SDK user is not available"); }
// An internal cause gives its bare message, because message() would put "Internal error: " before
// it and the prefix would then show twice. Cause "disk full" becomes "SDK user is not available:
// disk full", while a NoData cause becomes "SDK user is not available: No data available".
SdkError user_not_available(const SdkError& cause) {
  // Null when the cause is of another kind; the fallback below depends on that.
  const auto* inner = cause.get_if<SdkError::Internal>();
  return SdkError::internal(
      fmt::format("SDK user is not available: {}", inner ? inner->message : cause.message()));
}
SdkError user_changed(std::string_view expected, std::string_view current) {
  return text("SDK user changed during operation: expected '{}', current '{}'", expected, current);
}

// --- SDK users -----------------------------------------------------------------------

SdkError user_not_found(std::string_view user_id) {
  return text("SDK user '{}' not found", user_id);
}
// The placeholder has no quotes around it, unlike in user_not_found: the result of debug_quote
// goes in as it stands.
SdkError invalid_user_id(std::string_view user_id) {
  return text("invalid SDK user id for storage: {}", base::debug_quote(user_id));
}
// The quotes keep an empty serial number visible, as ''.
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
// The text promises that the registry is unchanged and that delete_user can be retried. That holds
// only if the caller removes the directory before it writes the registry and stops when the
// removal fails.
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
// Only a failed rename names the registry itself; the other steps share the sentence about the
// temporary file. That file is the caller's `temp`, and e.temp_path is not read, unlike in
// hand_model_write.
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
// Running out of time has no system error behind it, so the lock's path is all there is to tell.
SdkError registry_lock_timeout(const fs::path& lock) {
  return text("timed out acquiring SDK user registry lock {}", lock.string());
}
SdkError registry_lock_stale(const fs::path& lock, std::string_view why) {
  return text("failed to remove stale SDK user registry lock {}: {}", lock.string(), why);
}
SdkError user_operation_lock_poisoned() {
  return SdkError::internal("SDK user operation lock is poisoned");
}
// Splits the steps as registry_write does, but a failed rename shows both ends, temporary file
// first: "failed to publish hand model m.tmp -> m: denied".
SdkError hand_model_write(const fs::path& target, const base::AtomicWriteError& e) {
  if (e.step == base::AtomicWriteError::Step::Rename) {
    return text("failed to publish hand model {} -> {}: {}", e.temp_path.string(), target.string(),
                e.system_error);
  }
  return text("failed to write temporary hand model {}: {}", e.temp_path.string(), e.system_error);
}

// --- User data bundles ---------------------------------------------------------------

SdkError read_failed(std::string_view what, std::string_view why) {
  return text("failed to read {}: {}", what, why);
}
// The bundle errors take paths as text, not as fs::path, so the caller decides how a path is
// spelled in the message.
SdkError create_failed(std::string_view path, std::string_view why) {
  return text("failed to create {}: {}", path, why);
}
SdkError open_failed(std::string_view path, std::string_view why) {
  return text("failed to open {}: {}", path, why);
}
SdkError export_dir_create(std::string_view dir, std::string_view why) {
  return text("failed to create export dir {}: {}", dir, why);
}
SdkError export_path_not_zip() { return SdkError::internal("export path must end in .zip"); }
// The reason is fixed text, so no cause is passed: something other than a file already stands at
// the path.
SdkError export_path_not_file(std::string_view path) {
  return text("failed to replace {}: export path exists and is not a file", path);
}
SdkError no_calibration_data(std::string_view display_name) {
  return text("no calibration data found for user {}", display_name);
}
SdkError bundle_owner_name_empty() {
  return SdkError::internal("bundle owner display_name must not be empty");
}
SdkError bundle_without_devices() { return SdkError::internal("bundle contains no devices"); }
// Does not compare the two numbers; the caller has found `version` to be the greater. Version 3
// against 2 reads "bundle manifest version 3 is newer than supported 2".
SdkError manifest_too_new(std::uint32_t version, std::uint32_t supported) {
  return text("bundle manifest version {} is newer than supported {}", version, supported);
}
// `component` is set between fixed words, so it should be a bare noun: "hand model" gives "present
// hand model missing path".
SdkError present_without_path(std::string_view component) {
  return text("present {} missing path", component);
}
SdkError bag_without_file_name() { return SdkError::internal("bag path has no file name"); }
SdkError bag_outside_devices(std::string_view bag) {
  return text("bag path is outside devices/: {}", bag);
}
SdkError bag_of_other_glove(std::string_view device_sn, std::string_view bag) {
  return text("bag path does not belong to glove {}: {}", device_sn, bag);
}
// The general form of bag_outside_devices, whose directory is fixed in the text; here the caller
// names the directory the bag should have been in.
SdkError bag_outside(std::string_view dir, std::string_view bag) {
  return text("bag path is outside {}: {}", dir, bag);
}
SdkError run_without_bags(std::string_view run) {
  return text("present tactile run {} has no bag files", run);
}
SdkError duplicate_bag(std::string_view run, std::string_view file_name) {
  return text("duplicate bag filename in run {}: {}", run, file_name);
}
// `steps` is both the number of bags expected and the number of the last step, as steps count from
// 1 without gaps: 5 prints "(step1..step5)".
SdkError run_incomplete(std::string_view run, int steps) {
  return text(
      "present tactile run {} is incomplete: expected one bag per motion step "
      "(step1..step{})",
      run, steps);
}
// Opening the manifest's entry in the archive and writing its content fail under separate texts,
// here and in manifest_write. The other entries are split the same way by zip_entry_start and
// zip_entry_write.
SdkError manifest_entry_start(std::string_view why) {
  return text("failed to write manifest zip entry: {}", why);
}
SdkError manifest_write(std::string_view why) { return text("failed to write manifest: {}", why); }
SdkError zip_entry_start(std::string_view entry, std::string_view why) {
  return text("failed to start zip entry {}: {}", entry, why);
}
SdkError zip_entry_write(std::string_view entry, std::string_view why) {
  return text("failed to write zip entry {}: {}", entry, why);
}
SdkError zip_finish(std::string_view why) { return text("failed to finish bundle zip: {}", why); }
SdkError zip_extract(std::string_view why) { return text("failed to extract zip entry: {}", why); }
SdkError staging_canonicalize(std::string_view why) {
  return text("failed to canonicalize staging: {}", why);
}
SdkError staging_dir_create(std::string_view dir, std::string_view why) {
  return text("failed to create staging dir {}: {}", dir, why);
}
SdkError staged_hand_model_missing(std::string_view path) {
  return text("staged hand model missing: {}", path);
}
SdkError staged_tactile_file_missing(std::string_view path) {
  return text("staged tactile model file missing: {}", path);
}
SdkError tactile_model_stage(std::string_view from, std::string_view to, std::string_view why) {
  return text("failed to stage tactile model {} -> {}: {}", from, to, why);
}
SdkError run_bag_copy(std::string_view from, std::string_view to, std::string_view why) {
  return text("failed to copy run bag {} -> {}: {}", from, to, why);
}
SdkError bundle_publish(std::string_view from, std::string_view to, std::string_view why) {
  return text("failed to publish bundle {} -> {}: {}", from, to, why);
}
SdkError bundle_backup(std::string_view from, std::string_view to, std::string_view why) {
  return text("failed to backup existing bundle {} -> {}: {}", from, to, why);
}
// Tells of two failures in a row: `from`, `to` and `why` belong to the publish, `backup` and
// `restore_why` to the attempt to put the old bundle back. Both causes are kept, since the second
// alone would not explain how the bundle came to be moved.
SdkError bundle_restore(std::string_view from, std::string_view to, std::string_view why,
                        std::string_view backup, std::string_view restore_why) {
  return text("failed to publish bundle {} -> {}: {}; failed to restore previous bundle {}: {}",
              from, to, why, backup, restore_why);
}
SdkError dir_publish(std::string_view from, std::string_view to, std::string_view why) {
  return text("failed to publish {} -> {}: {}", from, to, why);
}
SdkError dir_move_aside(std::string_view dir, std::string_view why) {
  return text("failed to move aside {}: {}", dir, why);
}
// `preserved` must be where the previous directory still lies, because the message points the
// reader there to recover it by hand.
SdkError dir_restore(std::string_view from, std::string_view to, std::string_view why,
                     std::string_view preserved, std::string_view restore_why) {
  return text(
      "failed to publish {} -> {}: {}; AND failed to restore the previous directory "
      "(preserved at {}): {}",
      from, to, why, preserved, restore_why);
}

// --- The SDK manager ------------------------------------------------------------------

SdkError work_not_run(std::string_view why) { return SdkError::internal(std::string(why)); }

// --- First hand over the device library ----------------------------------------------

SdkError hand_list_failed(std::string_view why) {
  return text("kivo_hand_native::list_devices: {}", why);
}
SdkError hand_open_failed(std::string_view why) { return text("hand open: {}", why); }
SdkError handedness_read_failed(std::string_view why) {
  return text("handedness read: {}", why);
}
// Takes the raw number, since a code other than 0 or 1 has no Handedness enumerator to name it: 7
// prints "invalid handedness from device: 7".
SdkError handedness_invalid(unsigned code) {
  return text("invalid handedness from device: {}", code);
}

}  // namespace kivo::sdk::internal_error
