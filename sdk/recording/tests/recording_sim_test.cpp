#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "client/tests/sim_process.hpp"
#include "core/frame/device_kind.hpp"
#include "recording/tests/mcap_check.hpp"
#include "sdk/hub/tests/relay.hpp"
#include "sdk/manager/client_port.hpp"
#include "sdk/manager/tests/fakes.hpp"
#include "sdk/recording/start.hpp"

// Recordings of the simulated example device on loopback UDP, connected by
// the SDK manager: device channels on its counter stream and a global
// resource merged from it.
namespace kivo::sdk::recording {
namespace {

using kivo::recording::ChannelConfig;
using kivo::recording::ChannelScope;
using kivo::recording::RecordingStatus;
using kivo::recording::TopicRecorder;
using kivo::recording::testing::check_mcap;
using ::kivo::testing::eventually;
using namespace std::chrono_literals;

constexpr const char* kSn = "EXMP-SIM-0001";
constexpr std::uint8_t kExampleKind = kind_code(core::frame::DeviceKind::Example);

// A global row on the example device's kind, relaying its counter stream.
hub::HandlerSlot g_relay_slot{&hub::testing::relay_factory};
constexpr std::array<hub::ResourceMethod, 1> kStream{hub::ResourceMethod::Sub};
constexpr std::array<std::string_view, 1> kCounter{"counter"};
const std::array<hub::VirtualResourceDescriptor, 1> kGlobalRows{
    hub::VirtualResourceDescriptor{
        "gcounter", kCounter, kStream, &g_relay_slot, 0x0003, false, true, hub::HandlerRun::Inline},
};

ConnectOptions sim_options() {
  ConnectOptions o;
  o.enable_bridge = false;
  o.auto_time_sync_interval_ms = std::nullopt;
  // Misses tolerated for 1.5 s: a busy host's slow answers end no session,
  // a device that went away is still noticed soon.
  o.heartbeat_interval_ms = 500;
  o.session_timeout_count = 3;
  return o;
}

ChannelConfig device_channel(const std::string& topic) {
  return {std::string(kSn) + "/" + topic, topic, kSn, 0, 0x0003, ChannelScope::Device};
}

class RecordingSim : public ::testing::Test {
 protected:
  void SetUp() override {
    hub::testing::replace_table(kExampleKind, kGlobalRows);
    ASSERT_TRUE(sim_->ok());
    auto port = std::make_shared<manager::DeviceManagerPort>(devices_);
    manager_ = SdkManager::create(
        manager::ManagerPorts{port, discovery_, nullptr, nullptr, nullptr, nullptr});
    auto d = manager_->connect(AddressTarget{sim_->address()}, "ex", sim_options());
    ASSERT_TRUE(d) << d.error().message();
    device_map_.emplace(kSn, *d);
  }
  void TearDown() override {
    device_map_.clear();
    if (manager_) (void)manager_->disconnect_all();
    hub::testing::restore_table(kExampleKind);
  }

  /// Two device channels on the counter stream and the global one.
  TopicRecorder recorder() const {
    TopicRecorder r;
    EXPECT_TRUE(r.add_channel(device_channel("counter")));
    auto copy = device_channel("counter");
    copy.topic = std::string(kSn) + "/counter_copy";
    EXPECT_TRUE(r.add_channel(copy));
    EXPECT_TRUE(
        r.add_channel({"gcounter", std::nullopt, std::nullopt, 0, 0x0003, ChannelScope::Global}));
    return r;
  }

  /// Waits until the recording's status shows at least `frames` written.
  static bool wait_frames(base::watch::Receiver<RecordingStatus> status, std::uint64_t frames) {
    return eventually(
        [&] {
          (void)status.changed_blocking(100ms);
          return status.borrow().frame_count >= frames;
        },
        20s);
  }

  ::kivo::testing::TempHome home_;
  std::optional<client::testing::SimProcess> sim_{std::in_place,
                                                  std::vector<std::string>{"--kind", "example"}};
  std::shared_ptr<client::DeviceManager> devices_ = std::make_shared<client::DeviceManager>();
  std::shared_ptr<testing::FakeDiscovery> discovery_ = std::make_shared<testing::FakeDiscovery>();
  std::shared_ptr<SdkManager> manager_;
  DeviceMap device_map_;
  std::unique_ptr<base::Runtime> rt_ = base::Runtime::multi_thread("rec-sim", 2);
};

/// The counter values of each topic, in file order.
std::map<std::string, std::vector<long>> values_by_topic(const nlohmann::json& out) {
  if (!out.contains("channels") || !out.contains("messages")) return {};  // the reader failed
  std::map<int, std::string> topics;
  for (const auto& c : out["channels"]) topics[c["id"]] = c["topic"];
  std::map<std::string, std::vector<long>> values;
  for (const auto& m : out["messages"]) {
    values[topics[m["channelId"]]].push_back(std::stol(m["data"].get<std::string>()));
  }
  return values;
}

TEST_F(RecordingSim, DeviceAndGlobalChannelsCarryTheCounterAsJson) {
  const auto file = home_.path() / "sim.mcap";
  auto h = start_recording(recorder(), file, device_map_, *rt_);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(wait_frames(h->subscribe_status(), 15));
  auto summary = rt_->block_on(std::move(*h).stop());
  ASSERT_TRUE(summary && *summary) << (summary ? summary->error().message() : "not run");
  auto out = check_mcap(file, true);
  EXPECT_EQ((*summary)->total_frames, out["messages"].size());
  EXPECT_EQ((*summary)->file_size, std::filesystem::file_size(file));
  auto values = values_by_topic(out);
  ASSERT_EQ(values.size(), 3u);
  for (const auto& topic : {"/" + std::string(kSn) + "/counter",
                            "/" + std::string(kSn) + "/counter_copy", std::string("/gcounter")}) {
    SCOPED_TRACE(topic);
    const auto& v = values[topic];
    ASSERT_GE(v.size(), 2u);
    EXPECT_TRUE(std::ranges::is_sorted(v)) << "the device's counter only grows";
  }
  EXPECT_EQ(out["metadata"][0]["entries"][2][1], kSn);
}

TEST_F(RecordingSim, TheDeviceGoingAwayEndsItsChannelsAndStopStillSummarises) {
  const auto file = home_.path() / "gone.mcap";
  auto h = start_recording(recorder(), file, device_map_, *rt_);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(wait_frames(h->subscribe_status(), 3));
  sim_.reset();  // the simulated device stops
  // Every channel task ends by itself once the link is lost.
  ASSERT_TRUE(eventually(
      [&] {
        return !hub::SubscriptionHub::global()->ref_count(hub::EntryKind::Shared, kSn, "counter") &&
               !hub::SubscriptionHub::global()->ref_count(hub::EntryKind::Global, "", "gcounter");
      },
      20s));
  ::kivo::log::ScopedCapture cap("kivo_recording=warn");
  auto summary = rt_->block_on(std::move(*h).stop());
  ASSERT_TRUE(summary && *summary) << (summary ? summary->error().message() : "not run");
  EXPECT_GE((*summary)->total_frames, 3u);
  EXPECT_TRUE(cap.find("", "kivo_recording::handle").empty());
  EXPECT_TRUE(check_mcap(file)["summaryCrcOk"].get<bool>());
}

TEST_F(RecordingSim, OneRecorderStartedTwiceWritesTwoIndependentFiles) {
  const auto r = recorder();
  const auto first = home_.path() / "first.mcap";
  const auto second = home_.path() / "second.mcap";
  auto a = start_recording(r, first, device_map_, *rt_);
  auto b = start_recording(r, second, device_map_, *rt_);
  ASSERT_TRUE(a && b);
  auto b_status = b->subscribe_status();
  ASSERT_TRUE(wait_frames(a->subscribe_status(), 3));
  auto a_summary = rt_->block_on(std::move(*a).stop());
  ASSERT_TRUE(a_summary && *a_summary);
  // The second recording goes on writing after the first one stopped.
  ASSERT_TRUE(wait_frames(b_status, b_status.borrow().frame_count + 6));
  auto b_summary = rt_->block_on(std::move(*b).stop());
  ASSERT_TRUE(b_summary && *b_summary);
  for (const auto& [file, summary] :
       {std::pair{first, **a_summary}, std::pair{second, **b_summary}}) {
    auto out = check_mcap(file);
    EXPECT_TRUE(out["summaryCrcOk"].get<bool>());
    EXPECT_EQ(summary.total_frames, out["messages"].size());
  }
}

}  // namespace
}  // namespace kivo::sdk::recording
