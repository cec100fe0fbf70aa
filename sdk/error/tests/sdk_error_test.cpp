#include "sdk/error/sdk_error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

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
      {E::DeviceMismatch{"glove", "emf"}, "Device mismatch: expected glove device, missing resource 'emf'"},
      {E::AmbiguousPath{"a/b", {"left_hand", "right_hand"}},
       "Ambiguous path 'a/b': multiple devices connected [left_hand, right_hand]. Use "
       "'/device_name/...' format or operate via KivoDevice handle."},
      {E::AmbiguousPath{"a", {}},
       "Ambiguous path 'a': multiple devices connected []. Use '/device_name/...' format or "
       "operate via KivoDevice handle."},
      {E::InvalidPathFormat{"", "empty"}, "Invalid path format '': empty"},
      {E::PathNotFound{"x.y"}, "Path not found: x.y"},
      {E::SchemaMismatch{"joint/effort_limit", 0x144, 3},
       "Schema mismatch at 'joint/effort_limit': expected 0x0144, got 0x0003"},
      {E::SchemaMismatch{"p", 0x8001, 0x221}, "Schema mismatch at 'p': expected 0x8001, got 0x0221"},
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
      {E::AccessDenied{"p", "SET"}, "Access denied for 'p': resource does not support SET operation"},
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
      {E::Execute{"calibrate", "m", 0xA}, "Execute error [calibrate] (0x000A): m"},
      {E::Execute{"c", "m", 0x12345}, "Execute error [c] (0x12345): m"},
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

TEST(SdkErrorTest, KindFollowsDeclarationOrder) {
  EXPECT_EQ(SdkError(E::DeviceNotFound{}).kind(), E::Kind::DeviceNotFound);
  EXPECT_EQ(static_cast<int>(SdkError(E::internal("x")).kind()), 22);
  EXPECT_EQ(static_cast<int>(SdkError(E::SessionAlreadyExists{}).kind()), 26);
}

}  // namespace
}  // namespace kivo::sdk
