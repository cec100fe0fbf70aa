#include "sdk/recording/start.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "recording/tests/mcap_check.hpp"
#include "sdk/recording/tests/hub_device.hpp"

namespace kivo::sdk::recording {
namespace {

using kivo::recording::ChannelConfig;
using kivo::recording::ChannelScope;
using kivo::recording::TopicRecorder;
using kivo::recording::testing::check_mcap;
using kivo::recording::testing::finished;
using ::kivo::testing::eventually;
using sdk::testing::kSub;
using testing::HubDevice;
using namespace std::chrono_literals;

ChannelConfig device_channel(const std::string& sn, const std::string& path, std::uint16_t id) {
  return {sn + "/" + path, path, sn, 0, id, ChannelScope::Device};
}

class StartTest : public ::testing::Test {
 protected:
  HubDevice d_{"ST1", 0, {{"u", 0x0003, 0, kSub, false}, {"v", 0x0003, 0, kSub, false}}};
  DeviceMap devices_{{"ST1", d_.device}};
  ::kivo::testing::TempDir dir_{"kivo-start"};
  std::unique_ptr<base::Runtime> rt_ = base::Runtime::multi_thread("start-test", 2);
};

TEST_F(StartTest, ARefusedChannelReleasesTheSourcesOpenedBeforeIt) {
  struct Case {
    std::string name;
    ChannelConfig refused;
    std::string error;
    std::string record;
    std::string schema;  // of the refused channel, registered before the refusal
  };
  const std::vector<Case> cases{
      {"serial number not handed to the start", device_channel("GONE", "u", 0x0003),
       "invalid config: device 'GONE' not found",
       "Device not found for channel subscription channel=GONE/u device_sn=GONE", ""},
      {"unsupported id", device_channel("ST1", "v", 0x000D), "unsupported schema: 0x000D",
       "Unsupported schema ID for recording subscription schema_id=13", R"({"type":"object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TopicRecorder r;
    ASSERT_TRUE(r.add_channel(device_channel("ST1", "u", 0x0003)));
    ASSERT_TRUE(r.add_channel(c.refused));
    const auto file = dir_.path() / (c.name + ".mcap");
    ::kivo::log::ScopedCapture cap("kivo_recording=error");
    auto h = start_recording(r, file, devices_, *rt_);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.error);
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].message, c.record);
    EXPECT_FALSE(d_.refs("u")) << "the first channel's subscription is released";
    auto out = check_mcap(file);
    ASSERT_EQ(out["channels"].size(), 2u);
    EXPECT_EQ(out["channels"][1]["topic"], "/" + c.refused.topic);
    if (!c.schema.empty()) {
      EXPECT_EQ(out["schemas"].back()["data"], c.schema);
    }
    EXPECT_TRUE(out["messages"].empty());
  }
}

TEST_F(StartTest, AnUnstoppedHandleDroppedOverAnIdleSourceReleasesItsHubEntry) {
  TopicRecorder r;
  ASSERT_TRUE(r.add_channel(device_channel("ST1", "u", 0x0003)));
  const auto file = dir_.path() / "dropped.mcap";
  {
    auto h = start_recording(r, file, devices_, *rt_);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(d_.refs("u"), 1u);
  }
  EXPECT_TRUE(eventually([&] { return !d_.refs("u"); }));
  EXPECT_TRUE(eventually([&] { return finished(file); }));
  EXPECT_TRUE(check_mcap(file)["summaryCrcOk"].get<bool>());
}

}  // namespace
}  // namespace kivo::sdk::recording
