/*
 * Pins the exact wording of SdkError, which applications see. One table holds the display text of
 * the variants and checks it through message() and through fmt formatting. Two further tables call
 * the internal_error helpers and go through expect_internal, which checks the Internal kind and
 * adds the common prefix. The paths and write failures at namespace scope are constants shared by
 * those two tables. A change to any wording has to be made in the matching row too.
 */
#include "sdk/error/sdk_error.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sdk/error/internal_errors.hpp"

namespace kivo::sdk {
namespace {

using E = SdkError;

// An error paired with its expected text. The variant table gives the full text, while the tables
// passed to expect_internal leave out the "Internal error: " prefix.
struct Case {
  SdkError error;
  std::string text;
};

// Each of the 27 alternatives has at least one row, and MultipleDevicesFound has two, for the left
// and the right hand. Nothing ties this table to the variant's size, so a new alternative needs
// its row added by hand.
TEST(SdkErrorTest, DisplayTextOfEveryVariant) {
  // Schema ids and execute codes are printed as hexadecimal padded to four digits: 0x144 gives
  // 0x0144 and 3 gives 0x0003. Lists are joined with a comma and a space inside square brackets,
  // and a single entry has no separator. Clock deltas are signed decimals, so -120000 keeps its
  // minus sign. An empty path still prints its quotes. ConnectionTimeout{} leaves timeout_ms
  // unset, so its text stops after the third hint and names no waiting time.
  const std::vector<Case> cases = {
      {E::DeviceNotFound{}, "Device not found"},
      {E::DeviceMismatch{"glove", "emf"},
       "Device mismatch: expected glove device, missing resource 'emf'"},
      {E::AmbiguousPath{"a/b", {"left_hand", "right_hand"}},
       "Ambiguous path 'a/b': multiple devices connected [left_hand, right_hand]. Use "
       "'/device_name/...' format or operate via KivoDevice handle."},
      {E::InvalidPathFormat{"", "empty"}, "Invalid path format '': empty"},
      {E::PathNotFound{"x.y"}, "Path not found: x.y"},
      {E::SchemaMismatch{"joint/effort_limit", 0x144, 3},
       "Schema mismatch at 'joint/effort_limit': expected 0x0144, got 0x0003"},
      {E::ProfileRequired{"p", "why"}, "Profile required for 'p': why"},
      {E::DependencyNotMet{"v", "m"}, "Dependency not met for virtual resource 'v': missing 'm'"},
      {E::Algorithm{"boom"}, "Algorithm error: boom"},
      {E::Disconnected{}, "Device disconnected"},
      {E::ConnectionTimeout{},
       "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device "
       "static IP configuration 3) Firewall settings"},
      {E::OperationTimeout{}, "Operation timeout - device not responding"},
      {E::Serialization{}, "Serialization error"},
      {E::Deserialization{"from client"}, "Deserialization error: from client"},
      {E::NoData{}, "No data available"},
      {E::StreamClosed{}, "Stream closed"},
      {E::Unsupported{"nope"}, "Unsupported operation: nope"},
      {E::InvalidDeviceName{"n", "r"}, "Invalid device name 'n': r"},
      {E::AccessDenied{"p", "SET"},
       "Access denied for 'p': resource does not support SET operation"},
      {E::ClockJump{-120000, 3},
       "Client wall clock jumped during sync: utc_delta=-120000us, mono_delta=3us"},
      {E::InvalidConfig{"c"}, "Invalid configuration: c"},
      {E::InvalidData{"d"}, "Invalid data: d"},
      {E::internal("i"), "Internal error: i"},
      {E::UpgradeInProgress{"hand"},
       "Upgrade already in progress for device 'hand'. Please wait for the current upgrade to "
       "complete."},
      {E::Execute{"calibrate", "Failed to subscribe to emf_poses: Stream closed", 0x4100},
       "Execute error [calibrate] (0x4100): Failed to subscribe to emf_poses: Stream closed"},
      {E::MultipleDevicesFound{Handedness::Left, {"SN1"}},
       "Multiple left devices found via scan: [SN1]. Connect by SN explicitly to disambiguate."},
      {E::MultipleDevicesFound{Handedness::Right, {"A", "B"}},
       "Multiple right devices found via scan: [A, B]. Connect by SN explicitly to disambiguate."},
      {E::SessionAlreadyExists{},
       "Session already exists on device (another session is active; disconnect and retry after "
       "the heartbeat timeout)"},
  };
  // There is no trace here, but a failed comparison prints both texts, which is enough to find the
  // row.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    // Formatting the error directly must give the same text as message(), so that both routes can
    // be used interchangeably.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

// The paths and write failures the internal errors' texts name.
namespace ie = internal_error;
using Step = base::AtomicWriteError::Step;
// file and temp are built from dir, which works because objects in one source file are initialised
// in the order they are defined. Expected texts use string() on these paths instead of spelling
// them out, so they follow the platform's path separator.
const std::filesystem::path dir = "/h/.kivo/sdk/users";
const std::filesystem::path file = dir / "registry.toml";
const std::filesystem::path temp = dir / "registry.toml.tmp";
// The path held by the error is the temporary file, not the destination. A text that names the
// destination must therefore take it from the helper's own file argument.
const base::AtomicWriteError rename_failed{Step::Rename, temp, "denied"};
// A failure before the replacement step, where only the temporary file is involved. It shows that
// the helpers choose their wording by step.
const base::AtomicWriteError sync_failed{Step::Sync, temp, "io"};
// Both path and reason are empty here, so a helper can name a file only from its other arguments,
// and a text that ends with the reason ends in a bare colon and space.
const base::AtomicWriteError no_parent{Step::NoParent, {}, ""};

// Each case is an internal error with its text after "Internal error: ".
void expect_internal(const std::vector<Case>& cases) {
  // The expected text is streamed into the kind check because a wrong kind alone would not tell
  // which row failed, and the reported location is this shared helper.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), E::Kind::Internal) << c.text;
    // The prefix is added once here, which keeps the rows to the part each helper words itself.
    EXPECT_EQ(c.error.message(), "Internal error: " + c.text);
  }
}

// Covers the device, parameter and atomic write helpers. The atomic_write rows go through the
// steps one by one because the step decides which path is named: NoParent and NoFileName name the
// target, Create, Write and Sync name the temporary file, and Rename names both.
TEST(SdkErrorTest, InternalErrorsOfDevicesAndParamsByName) {
  // The first argument of atomic_write is a label worked into the sentence: "param file" with the
  // Create step gives "failed to create temporary param file". Arguments of the same type are easy
  // to swap, so the mismatch rows use different letters: "A" must appear as expected and "B" as
  // the one found.
  expect_internal({
      {ie::device_not_registered("d"), "Device 'd' not registered"},
      {ie::circular_dependency("v"), "Circular dependency detected: 'v' depends on itself"},
      {ie::no_handler("v"), "No handler for virtual resource 'v'"},
      {ie::type_mismatch("p", "A", "B"), "Type mismatch for 'p': expected A, got B"},
      {ie::global_type_mismatch("g", "A", "B"), "Type mismatch for global 'g': expected A, got B"},
      {ie::not_subscribable("v"), "Virtual resource 'v' is not subscribable"},
      {ie::param_conversion("a.b", "why"), "SdkParamStore type conversion failed for 'a.b': why"},
      {ie::set_elf_failed("why"), "Failed to set ELF: why"},
      {ie::device_log_unavailable(), "device log unavailable"},
      {ie::param_file_read(file, "why"), "failed to read param file " + file.string() + ": why"},
      {ie::param_file_parse(file, "why"), "failed to parse param file " + file.string() + ": why"},
      {ie::param_file_remove(file, "why"),
       "failed to remove empty param file " + file.string() + ": why"},
      {ie::params_serialize("why"), "failed to serialize params: why"},
      {ie::directory_create(dir, "why"), "failed to create directory " + dir.string() + ": why"},
      {ie::atomic_write("param file", file, no_parent),
       "param file path has no parent: " + file.string()},
      {ie::atomic_write("param file", file, {Step::NoFileName, {}, ""}),
       "param file path has no file name: " + file.string()},
      {ie::atomic_write("param file", file, {Step::Create, temp, "e"}),
       "failed to create temporary param file " + temp.string() + ": e"},
      {ie::atomic_write("param file", file, {Step::Write, temp, "e"}),
       "failed to write temporary param file " + temp.string() + ": e"},
      {ie::atomic_write("param file", file, sync_failed),
       "failed to sync temporary param file " + temp.string() + ": io"},
      {ie::atomic_write("param file", file, rename_failed),
       "failed to replace param file " + file.string() + " with " + temp.string() + ": denied"},
  });
}

// Covers the user, registry, hand model and bundle helpers. The two write helpers find the
// temporary path differently. registry_write receives it as an argument, so it can name it even
// for no_parent, whose own path is empty. hand_model_write has no such argument, and its texts
// show the path stored in the error. On a failed rename registry_write names only the registry,
// while hand_model_write shows both ends.
TEST(SdkErrorTest, InternalErrorsOfUsersAndBundlesByName) {
  // The invalid user id is printed quoted and escaped, so its newline appears as a backslash and n
  // and the message stays on one line. Where argument order matters the values differ:
  // manifest_too_new(4, 3) takes the version found, then the supported one.
  // run_incomplete("run_1", 4) turns the count into the range step1..step4. bundle_restore and
  // dir_restore report two failures, "why" for the publish and "lost" for the restore after it,
  // and also name where the earlier content was kept.
  expect_internal({
      {ie::user_not_available(), "SDK user is not available"},
      {ie::user_changed("a", "b"), "SDK user changed during operation: expected 'a', current 'b'"},
      {ie::user_not_found("u"), "SDK user 'u' not found"},
      {ie::invalid_user_id("a/\n"), "invalid SDK user id for storage: \"a/\\n\""},
      {ie::invalid_device_sn("../x"),
       "invalid device serial number '../x'; expected a non-empty safe device serial name"},
      {ie::display_name_taken("Ann"), "SDK user display_name 'Ann' already exists"},
      {ie::external_id_bound("x"), "external_id 'x' is already bound to an SDK user"},
      {ie::display_name_empty(), "user display_name must not be empty"},
      {ie::default_user_unmodifiable(), "default SDK user cannot be modified"},
      {ie::default_user_undeletable(), "default SDK user cannot be deleted"},
      {ie::user_dir_create(dir, "why"),
       "failed to create SDK user directory " + dir.string() + ": why"},
      {ie::user_dir_remove(dir, "why"),
       "failed to remove SDK user directory " + dir.string() +
           "; user registry was left unchanged, retry delete_user: why"},
      {ie::users_dir_create(dir, "why"),
       "failed to create SDK users directory " + dir.string() + ": why"},
      {ie::registry_read(file, "why"),
       "failed to read SDK user registry " + file.string() + ": why"},
      {ie::registry_parse(file, "why"),
       "failed to parse SDK user registry " + file.string() + ": why"},
      {ie::registry_serialize("why"), "failed to serialize user registry: why"},
      {ie::registry_write(file, temp, rename_failed),
       "failed to replace SDK user registry " + file.string() + ": denied"},
      {ie::registry_write(file, temp, no_parent),
       "failed to write SDK user registry temp file " + temp.string() + ": "},
      {ie::registry_lock(file, "why"),
       "failed to acquire SDK user registry lock " + file.string() + ": why"},
      {ie::registry_lock_timeout(file),
       "timed out acquiring SDK user registry lock " + file.string()},
      {ie::registry_lock_stale(file, "why"),
       "failed to remove stale SDK user registry lock " + file.string() + ": why"},
      {ie::user_operation_lock_poisoned(), "SDK user operation lock is poisoned"},
      {ie::hand_model_write(file, rename_failed),
       "failed to publish hand model " + temp.string() + " -> " + file.string() + ": denied"},
      {ie::hand_model_write(file, sync_failed),
       "failed to write temporary hand model " + temp.string() + ": io"},
      {ie::read_failed("params dir /p", "why"), "failed to read params dir /p: why"},
      {ie::create_failed("/d", "why"), "failed to create /d: why"},
      {ie::open_failed("/b.zip", "why"), "failed to open /b.zip: why"},
      {ie::export_dir_create("/d", "why"), "failed to create export dir /d: why"},
      {ie::export_path_not_zip(), "export path must end in .zip"},
      {ie::export_path_not_file("/b.zip"),
       "failed to replace /b.zip: export path exists and is not a file"},
      {ie::no_calibration_data("Ann"), "no calibration data found for user Ann"},
      {ie::bundle_owner_name_empty(), "bundle owner display_name must not be empty"},
      {ie::bundle_without_devices(), "bundle contains no devices"},
      {ie::manifest_too_new(4, 3), "bundle manifest version 4 is newer than supported 3"},
      {ie::present_without_path("left_hand_model"), "present left_hand_model missing path"},
      {ie::bag_without_file_name(), "bag path has no file name"},
      {ie::bag_outside_devices("x/a.bag"), "bag path is outside devices/: x/a.bag"},
      {ie::bag_of_other_glove("SN1", "devices/SN2/a.bag"),
       "bag path does not belong to glove SN1: devices/SN2/a.bag"},
      {ie::bag_outside("tactile-runs", "devices/SN1/x/a.bag"),
       "bag path is outside tactile-runs: devices/SN1/x/a.bag"},
      {ie::run_without_bags("run_1"), "present tactile run run_1 has no bag files"},
      {ie::duplicate_bag("run_1", "a.bag"), "duplicate bag filename in run run_1: a.bag"},
      {ie::run_incomplete("run_1", 4),
       "present tactile run run_1 is incomplete: expected one bag per motion step (step1..step4)"},
      {ie::manifest_entry_start("why"), "failed to write manifest zip entry: why"},
      {ie::manifest_write("why"), "failed to write manifest: why"},
      {ie::zip_entry_start("e", "why"), "failed to start zip entry e: why"},
      {ie::zip_entry_write("e", "why"), "failed to write zip entry e: why"},
      {ie::zip_finish("why"), "failed to finish bundle zip: why"},
      {ie::zip_extract("why"), "failed to extract zip entry: why"},
      {ie::staging_canonicalize("why"), "failed to canonicalize staging: why"},
      {ie::staging_dir_create("/s", "why"), "failed to create staging dir /s: why"},
      {ie::staged_hand_model_missing("/s/l.urdf"), "staged hand model missing: /s/l.urdf"},
      {ie::staged_tactile_file_missing("/s/c.npz"), "staged tactile model file missing: /s/c.npz"},
      {ie::tactile_model_stage("/a", "/b", "why"), "failed to stage tactile model /a -> /b: why"},
      {ie::run_bag_copy("/a", "/b", "why"), "failed to copy run bag /a -> /b: why"},
      {ie::bundle_publish("/t", "/o", "why"), "failed to publish bundle /t -> /o: why"},
      {ie::bundle_backup("/o", "/k", "why"), "failed to backup existing bundle /o -> /k: why"},
      {ie::bundle_restore("/t", "/o", "why", "/k", "lost"),
       "failed to publish bundle /t -> /o: why; failed to restore previous bundle /k: lost"},
      {ie::dir_publish("/s", "/d", "why"), "failed to publish /s -> /d: why"},
      {ie::dir_move_aside("/d", "why"), "failed to move aside /d: why"},
      {ie::dir_restore("/s", "/d", "why", "/old", "lost"),
       "failed to publish /s -> /d: why; AND failed to restore the previous directory (preserved "
       "at /old): lost"},
  });
}

}  // namespace
}  // namespace kivo::sdk
