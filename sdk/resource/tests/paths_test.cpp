#include "sdk/resource/paths.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "sdk/device/tests/fake_backend.hpp"
#include "sdk/families/registry/registry.hpp"

namespace kivo::sdk::resource {
namespace {

TEST(PathChecks, ParamAndTopicRules) {
  const std::string param_slash =
      "param path must not start with '/'. Use '.' to separate node levels, e.g., 'sensor.gain' "
      "instead of '/sensor/gain'.";
  const std::string topic_slash =
      "topic path must not start with '/'. Use 'sensor/tactile_matrix' instead of "
      "'/sensor/tactile_matrix'.";
  struct Row {
    std::string path;
    std::optional<std::string> param_error;  // nullopt: passes
    std::optional<std::string> topic_error;
  };
  const std::vector<Row> rows{
      {"", "Invalid path format '': path cannot be empty",
       "Invalid path format '': path cannot be empty"},
      {"/", "Invalid path format '/': " + param_slash, "Invalid path format '/': " + topic_slash},
      {"/sensor/gain", "Invalid path format '/sensor/gain': " + param_slash,
       "Invalid path format '/sensor/gain': " + topic_slash},
      {"sensor/gain", std::nullopt, std::nullopt},
      {"a..b", std::nullopt, std::nullopt},
      {"a//b/", std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    for (const auto& [result, want] : {std::pair{validate_param_path(r.path), r.param_error},
                                       std::pair{validate_topic_path(r.path), r.topic_error}}) {
      if (want) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), SdkError::Kind::InvalidPathFormat);
        EXPECT_EQ(result.error().message(), *want);
      } else {
        EXPECT_TRUE(result.has_value());
      }
    }
  }
}

TEST(PathChecks, KeysReplaceEveryDot) {
  EXPECT_EQ(param_path_to_key("sensor.gain"), "sensor/gain");
  EXPECT_EQ(param_path_to_key("a..b"), "a//b");
  EXPECT_EQ(param_path_to_key("sensor/gain"), "sensor/gain");
}

TEST(PathChecks, OnlyTheExactDeprecatedNameWarns) {
  // The glove's rules name the retired parameter, as the SDK manager installs them.
  families::install_families();
  const std::vector<std::pair<std::string, bool>> rows{
      {"calibration.tip_offsets", true},
      {"Calibration.tip_offsets", false},
      {"calibration.tip_offsets.x", false},
      {"calibration.hand_model_path", false},
  };
  for (const auto& [path, warns] : rows) {
    SCOPED_TRACE(path);
    log::ScopedCapture cap("trace");
    warn_deprecated_param("SN01", path);
    const auto recs = cap.records();
    if (!warns) {
      EXPECT_TRUE(recs.empty());
      continue;
    }
    ASSERT_EQ(recs.size(), 1U);
    EXPECT_EQ(recs[0].level, log::Level::Warn);
    EXPECT_EQ(recs[0].target, "kivo_sdk::device");
    EXPECT_EQ(recs[0].message,
              "[SN01] Param 'calibration.tip_offsets' is deprecated and no longer consumed by "
              "SDK; use 'calibration.hand_model_path' instead");
  }
}

TEST(Resolve, FindsTheFirstEntryAndSplitsAccessBits) {
  device::testing::FakeBackend backend;
  backend.table = {
      {"sensor/gain", 0x0003, 2, 0x1F},
      {"sensor/gain", 0x0009, 0, 0x01},
      {"a//b", 0, 1, 0x02},
      {"ctl", 0x0001, 0, 0xE4},
  };
  const auto dev = backend.device();
  struct Row {
    std::string key;
    std::optional<ResolvedResource> want;
  };
  const std::vector<Row> rows{
      {"sensor/gain", ResolvedResource{"sensor/gain", 0x0003, true, true, true, true, true, 2}},
      {"/sensor/gain", ResolvedResource{"sensor/gain", 0x0003, true, true, true, true, true, 2}},
      {"a//b", ResolvedResource{"a//b", 0, false, true, false, false, false, 1}},
      // Bits above ACTION are ignored.
      {"ctl", ResolvedResource{"ctl", 0x0001, false, false, true, false, false, 0}},
      {"//sensor/gain", std::nullopt},
      {"sensor.gain", std::nullopt},
      {"Sensor/gain", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(resolve_resource(*dev, r.key), r.want);
  }
}

TEST(Params, ListsReadableOrWritableUserResources) {
  const std::vector<testing::TableRow> rows{
      {"/imu/rate", 0x0003, 0, 0x01},    {"stream", 0x0101, 0, 0x04},
      {"secret", 0x0001, 0, 0x03, true}, {"go", 0, 0, 0x10},
      {"//a/b", 0x0001, 0, 0x03},
  };
  // One leading '/' is read away, as everywhere: "//a/b" is the path "/a/b".
  const auto catalogue = sdk::testing::catalogue_of(rows);
  EXPECT_EQ(params(catalogue.resources()), (std::vector<ParamInfo>{{"imu.rate", 0x0003, true, false},
                                                   {".a.b", 0x0001, true, true}}));
}

TEST(KindCode, DeviceTypeFirstThenBackend) {
  EXPECT_EQ(device_kind_code(0x1205, false), 0x05);
  EXPECT_EQ(device_kind_code(0x0002, true), 0x02);
  EXPECT_EQ(device_kind_code(std::nullopt, true), 3);
  EXPECT_EQ(device_kind_code(std::nullopt, false), 0);
}

}  // namespace
}  // namespace kivo::sdk::resource
