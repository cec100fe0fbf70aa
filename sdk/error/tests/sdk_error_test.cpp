#include "sdk/error/sdk_error.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sdk/error/internal_errors.hpp"

namespace kivo::sdk {
namespace {

using E = SdkError;

struct Case {
  SdkError error;
  std::string text;
};

TEST(SdkErrorTest, DisplayTextOfEveryVariant) {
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
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(SdkErrorTest, InternalErrorsByName) {
  namespace ie = internal_error;
  const std::filesystem::path dir = "/h/.kivo/sdk/users";
  const std::filesystem::path file = dir / "registry.toml";
  const std::filesystem::path temp = dir / "registry.toml.tmp";
  using Step = base::AtomicWriteError::Step;
  const base::AtomicWriteError rename{Step::Rename, temp, "denied"};
  const base::AtomicWriteError sync{Step::Sync, temp, "io"};
  const base::AtomicWriteError no_parent{Step::NoParent, {}, ""};
  const std::vector<Case> cases = {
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
      {ie::atomic_write("param file", file, sync),
       "failed to sync temporary param file " + temp.string() + ": io"},
      {ie::atomic_write("param file", file, rename),
       "failed to replace param file " + file.string() + " with " + temp.string() + ": denied"},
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
      {ie::registry_write(file, temp, rename),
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
      {ie::hand_model_write(file, rename),
       "failed to publish hand model " + temp.string() + " -> " + file.string() + ": denied"},
      {ie::hand_model_write(file, sync),
       "failed to write temporary hand model " + temp.string() + ": io"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), E::Kind::Internal) << c.text;
    EXPECT_EQ(c.error.message(), "Internal error: " + c.text);
  }
}

}  // namespace
}  // namespace kivo::sdk
