#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "client/tests/sim_process.hpp"
#include "sdk/manager/client_port.hpp"
#include "sdk/manager/tests/fakes.hpp"

// The manager over the real device client and hub, with the simulated
// example device on loopback UDP.
namespace kivo::sdk::testing {
namespace {

using namespace std::chrono_literals;
constexpr const char* kSn = "EXMP-SIM-0001";

ConnectOptions sim_options() {
  ConnectOptions o;
  o.enable_bridge = false;
  o.auto_time_sync_interval_ms = std::nullopt;
  o.heartbeat_interval_ms = 100;
  o.session_timeout_count = 2;
  return o;
}

struct SimRig {
  TempHome home;
  client::testing::SimProcess sim{{"--kind", "example"}};
  std::shared_ptr<client::DeviceManager> devices = std::make_shared<client::DeviceManager>();
  std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>();
  std::shared_ptr<SdkManager> manager = SdkManager::create(ManagerPorts{
      std::make_shared<DeviceManagerPort>(devices), discovery, nullptr, nullptr, nullptr, nullptr});

  SimRig() {
    discovery->records = {ScanRecord{sim.address(), kSn, std::nullopt, TransportType::Udp,
                                     client::DeviceType::Unknown}};
  }
  std::shared_ptr<hub::SubscriptionHub> hub() const { return hub::SubscriptionHub::global(); }
};

SdkResult<Device> connect(SimRig& rig, bool by_address) {
  if (by_address)
    return rig.manager->connect(AddressTarget{rig.sim.address()}, "ex", sim_options());
  return rig.manager->connect(SnTarget{kSn}, "ex", sim_options());
}

TEST(ManagerSim, ConnectRegistersAndDisconnectLeavesNothing) {
  for (bool by_address : {true, false}) {
    SCOPED_TRACE(by_address ? "by address" : "by serial number");
    SimRig rig;
    ASSERT_TRUE(rig.sim.ok());
    auto d = connect(rig, by_address);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->sn(), kSn);
    EXPECT_EQ(rig.hub()->kind_code(kSn), std::uint8_t{254});
    EXPECT_EQ(rig.manager->device_names(), std::vector<std::string>{"ex"});
    EXPECT_TRUE(rig.manager->bridge_names().empty());
    EXPECT_TRUE(rig.manager->node_token_names().empty());
    EXPECT_TRUE(rig.manager->watcher_names().empty());
    EXPECT_EQ(rig.discovery->scans.load(), by_address ? 0 : 1);

    auto sub = d->subscribe<std::uint32_t>("counter");
    ASSERT_TRUE(sub) << sub.error().message();
    ASSERT_TRUE(rig.manager->disconnect("ex"));
    EXPECT_EQ(rig.devices->device("ex"), nullptr);
    EXPECT_TRUE(rig.manager->device_names().empty());
    EXPECT_EQ(rig.hub()->kind_code(kSn), std::nullopt);
    // Frames already queued drain first; then the subscription ends.
    SdkResult<std::uint32_t> got = 0u;
    while (got) got = sub->recv_blocking(10s);
    EXPECT_EQ(got.error().kind(), SdkError::Kind::Disconnected) << got.error().message();
  }
}

TEST(ManagerSim, HeartbeatLossCleansUpOnce) {
  SimRig rig;
  ASSERT_TRUE(rig.sim.ok());
  auto d = connect(rig, false);
  ASSERT_TRUE(d) << d.error().message();
  auto sub = d->subscribe<std::uint32_t>("counter");
  ASSERT_TRUE(sub) << sub.error().message();
  ::kivo::log::ScopedCapture cap;
  rig.sim.command(R"({"cmd":"heartbeat","silent":true})");
  SdkResult<std::uint32_t> got = 0u;
  while (got) got = sub->recv_blocking(10s);
  EXPECT_EQ(got.error().kind(), SdkError::Kind::Disconnected) << got.error().message();
  // The stream ends as the link goes; the event task cleans up beside it.
  auto lines = cap.find("Disconnect event", "kivo_sdk::manager");
  for (int i = 0; i < 400 && (lines.empty() || !rig.manager->device_names().empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    lines = cap.find("Disconnect event", "kivo_sdk::manager");
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[ex] Disconnect event (heartbeat timeout), cleaning up SDK state");
  EXPECT_TRUE(rig.manager->device_names().empty());
  EXPECT_EQ(rig.devices->device("ex"), nullptr);
}

}  // namespace
}  // namespace kivo::sdk::testing
