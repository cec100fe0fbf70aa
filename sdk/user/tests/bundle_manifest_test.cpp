#include "sdk/user/bundle_manifest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing/support.hpp"
#include "sdk/user/tests/bundle_test_support.hpp"

namespace kivo::sdk::bundle {
namespace {

using testing::run_fixture;

BundleManifest sample() {
  BundleManifest m;
  m.created_at = "2026-07-21T08:30:15.250+00:00";
  m.owner = {"u_0123456789abcdef0123456789abcdef", "Zo\xc3\xab \"Q\"\t\\ \xe6\x97\xa5", false};
  m.user = UserMeta{{
      {ComponentState::Present, std::nullopt, "user/hand-models/left_hand.urdf",
       std::string(64, 'a')},
      {ComponentState::Missing, ComponentReason::FileMissing, "user/hand-models/right_hand.urdf",
       std::nullopt},
  }};
  DeviceManifest d1;
  d1.device_sn = "KG1A";
  d1.tactile.model = {ComponentState::Present, std::nullopt, std::string(64, 'b'),
                      std::string(64, 'c')};
  d1.tactile.params.sensitivity = 1.25;
  d1.tactile.runs.push_back({ComponentState::Present, std::nullopt, "run_002", m.owner.sdk_user_id});
  d1.bags.push_back({"devices/KG1A/tactile-runs/run_002/step1_a.bag", std::string(64, 'd'), 7});
  DeviceManifest d2;
  d2.device_sn = "KG1B";
  d2.tactile.model = {ComponentState::Missing, ComponentReason::IncompletePair, std::nullopt,
                      std::nullopt};
  m.devices = {d1, d2};
  return m;
}

TEST(BundleManifest, PrettyTextIsWhatPythonPrintsForTheSameValue) {
  BundleManifest m = sample();
  m.devices[1].tactile.params.sensitivity = 2.0;
  std::string text = write_manifest(m);
  kivo::testing::TempDir dir;
  testing::write_file(dir.path() / "m.json", text);
  auto python = run_fixture({"json-pretty", (dir.path() / "m.json").string()});
  ASSERT_EQ(python.status, 0);
  EXPECT_EQ(text, python.out);
  EXPECT_FALSE(text.ends_with('\n'));
}

TEST(BundleManifest, EmptyValuesAreLeftOutOrWrittenEmpty) {
  BundleManifest m = sample();
  m.devices.resize(2);
  std::string text = write_manifest(m);
  // Device 2: no sensitivity, no run, no bags; its model has no digests.
  EXPECT_NE(text.find("\"params\": {},\n        \"runs\": []\n      },\n      \"bags\": []"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_EQ(text.find("\"ik\""), std::string::npos);
  EXPECT_EQ(text.find("\"reason\": \"incomplete_pair\"\n"), text.rfind("\"reason\": \"incomplete_pair\"\n"));
}

TEST(BundleManifest, ReadingGivesBackWhatWasWritten) {
  BundleManifest m = sample();
  auto back = read_manifest(write_manifest(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);

  // A sensitivity that is not finite is written as null and reads as none.
  m.devices[0].tactile.params.sensitivity = std::numeric_limits<double>::infinity();
  std::string text = write_manifest(m);
  EXPECT_NE(text.find("\"sensitivity\": null"), std::string::npos);
  back = read_manifest(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(back->devices[0].tactile.params.sensitivity);
}

constexpr std::string_view kOwner =
    R"("owner": {"sdkUserId": "", "displayName": "Default", "isDefault": true})";

std::string manifest_with(std::string_view members) {
  return std::string(R"({"kind": "kivo_user_data", "createdAt": "t", )") + std::string(kOwner) +
         ", " + std::string(members) + "}";
}

TEST(BundleManifest, ReadingRules) {
  const std::string device_v2 =
      R"({"deviceSn": "KG1A", "ik": {"activeProfile": "p", "customOverrideIgnored": false,
          "profiles": {"b": {"state": "present", "filename": "b.urdf"}, "a": ["skipped", null, null, null]}},
          "tactile": {"shape": [24, 31], "pixels": 744, "model": {"state": "missing"},
                      "params": {"sensitivity": 2}, "runs": []}, "bags": []})";
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // null: reads
  };
  const Case cases[] = {
      {"unknown keys anywhere are skipped",
       manifest_with(R"("manifestVersion": 3, "extra": {"deep": [1, {"x": null}]}, "devices": [],
                        "user": {"handModels": {"left": {"state": "missing", "new": 1},
                                                "right": {"state": "missing"}}, "more": true})"),
       nullptr},
      {"version 2 with legacy IK, records and maps in either form", manifest_with(
           R"("manifestVersion": 2, "devices": [)" + device_v2 + "]"),
       nullptr},
      {"records as arrays in field order",
       R"(["kivo_user_data", 3, "t", ["", "Default", true], [[["present", null, "p", "s"], ["missing", "file_missing", null, null]]], []])",
       nullptr},
      {"a repeated key", manifest_with(R"("manifestVersion": 3, "manifestVersion": 3, "devices": [])"),
       "duplicate field `manifestVersion`"},
      {"a missing required key", manifest_with(R"("manifestVersion": 3)"),
       "missing field `devices`"},
      {"a missing required key in a nested record",
       manifest_with(R"("manifestVersion": 3, "devices": [], "user": {"handModels": {"left": {"state": "present"}}})"),
       "missing field `right`"},
      {"a text where a number belongs", manifest_with(R"("manifestVersion": "3", "devices": [])"),
       "invalid type: string \"3\", expected u32"},
      {"a number past the field's range",
       manifest_with(R"("manifestVersion": 4294967296, "devices": [])"),
       "invalid value: integer `4294967296`, expected u32"},
      {"a negative count", manifest_with(R"("manifestVersion": -1, "devices": [])"),
       "invalid value: integer `-1`, expected u32"},
      {"a fraction where an integer belongs",
       manifest_with(R"("manifestVersion": 3.0, "devices": [])"),
       "invalid type: floating point `3.0`, expected u32"},
      {"an unknown state word",
       manifest_with(R"("manifestVersion": 3, "devices": [], "user": {"handModels": {"left": {"state": "Present"}, "right": {"state": "missing"}}})"),
       "unknown variant `Present`, expected one of `present`, `missing`, `skipped`"},
      {"a shape of three numbers",
       manifest_with(R"("manifestVersion": 3, "devices": [{"deviceSn": "A", "tactile": {"shape": [24, 31, 1]}}])"),
       "trailing characters"},
      {"a map given as an array",
       manifest_with(R"("manifestVersion": 2, "devices": [{"deviceSn": "A", "ik": {"customOverrideIgnored": true, "profiles": []}}])"),
       "invalid type: sequence, expected a map"},
      {"not JSON", "{\"kind\": ", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = read_manifest(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(m) << m.error().message();
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), user::UserDataError::Kind::Manifest);
    EXPECT_TRUE(m.error().message().starts_with(std::string(c.error) + " at line "))
        << m.error().message();
  }
}

TEST(BundleManifest, LegacyProfilesReadInKeyOrder) {
  auto m = read_manifest(manifest_with(
      R"("manifestVersion": 2, "devices": [{"deviceSn": "KG1A", "ik": {"customOverrideIgnored": true,
          "profiles": {"zeta": {"state": "present"}, "alpha": {"state": "missing"}}},
          "tactile": {"shape": [24, 31], "pixels": 744, "model": {"state": "missing"}, "params": {}, "runs": []},
          "bags": []}])"));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->devices[0].ik);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m->devices[0].ik->profiles) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "zeta"}));
}

TEST(BundleManifest, DeepNestingNeverCrashes) {
  // Skipped values of any depth cost memory, not stack.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto skipped = read_manifest(manifest_with(R"("manifestVersion": 3, "devices": [], "x": )" + deep));
  EXPECT_TRUE(skipped) << skipped.error().message();
  // Where a record is expected, nesting stops at the first wrong kind.
  std::string nested = manifest_with(R"("manifestVersion": 3, "devices": )" +
                                     std::string(200, '[') + std::string(200, ']'));
  auto refused = read_manifest(nested);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("invalid type: sequence, expected a string"))
      << refused.error().message();
}

}  // namespace
}  // namespace kivo::sdk::bundle
