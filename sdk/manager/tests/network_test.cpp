// The manager over the real device client, reaching the simulated network
// device: by serial number and by router address. Each test runs in a
// network namespace of its own (port 7447, multicast scouting).
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "client/presence/keys.hpp"
#include "client/zenoh/tests/zdev.hpp"
#include "sdk/manager/client_port.hpp"
#include "sdk/manager/tests/fakes.hpp"
#include "zenoh/tests/netns.hpp"

namespace kivo::sdk::testing {
namespace {

constexpr const char* kSummary =
    R"(json {"serial_number":"HND.7","device_id":3,"resources":[{"path":"rate","can_get":true,"can_set":true},{"path":"cmd","schema_id":11,"can_pub":true}]})";

struct NetworkRig {
  TempHome home;
  client::testing::Zdev dev;
  std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>();
  std::shared_ptr<SdkManager> manager = SdkManager::create(ManagerPorts{
      std::make_shared<DeviceManagerPort>(std::make_shared<client::DeviceManager>()), discovery,
      nullptr, nullptr, nullptr, nullptr});

  explicit NetworkRig(std::vector<std::string> args) : dev("HND_7", std::move(args)) {}

  void serve() {
    ASSERT_TRUE(dev.ok());
    ASSERT_TRUE(dev.cmd(std::string("cap - ") + kSummary));
    ASSERT_TRUE(dev.cmd(std::string("cap kind=summary ") + kSummary));
    ASSERT_TRUE(dev.cmd("res rate 05"));
    ASSERT_TRUE(dev.cmd("sub cmd"));
    ASSERT_TRUE(dev.cmd("token"));
  }
};

void typed_access(client::testing::Zdev& dev, const Device& device) {
  EXPECT_EQ(device.client()->kind(), device::BackendKind::Zenoh);
  auto rate = device.get<std::uint8_t>("rate");
  ASSERT_TRUE(rate) << rate.error().message();
  EXPECT_EQ(*rate, 5);
  ASSERT_TRUE(device.set<std::uint8_t>("rate", 9));
  EXPECT_TRUE(dev.await_log("set rate 09"));
  auto publisher = device.open_publisher<bool>("cmd");
  ASSERT_TRUE(publisher) << publisher.error().message();
  ASSERT_TRUE(publisher->send_blocking(true));
  EXPECT_TRUE(dev.await_log("got cmd 01"));
}

TEST(ManagerNetwork, BySerialNumberOverTheSharedSession) {
  KZ_IN_NETNS();
  NetworkRig rig({"--scout"});
  rig.serve();
  auto device = rig.manager->connect(SnTarget{"HND.7"}, "net", ConnectOptions{});
  ASSERT_TRUE(device) << device.error().message();
  typed_access(rig.dev, *device);
  ASSERT_TRUE(rig.manager->disconnect("net"));
}

TEST(ManagerNetwork, ByRouterAddress) {
  KZ_IN_NETNS();
  NetworkRig rig({"--scout", "--mode", "router", "--listen", R"(["udp/127.0.0.1:7447"])"});
  rig.serve();
  rig.discovery->records = {ScanRecord{"127.0.0.1:7447", "HND.7", std::nullopt,
                                       TransportType::Zenoh, core::frame::DeviceKind::Unknown}};
  auto device = rig.manager->connect(AddressTarget{"127.0.0.1:7447"}, "net", ConnectOptions{});
  ASSERT_TRUE(device) << device.error().message();
  typed_access(rig.dev, *device);
  ASSERT_TRUE(rig.manager->disconnect("net"));
}

bool logged(const ::kivo::log::ScopedCapture& cap, const std::string& text) {
  return ::kivo::testing::eventually([&] { return !cap.find(text).empty(); });
}

/// Live node priorities of the device as the shared session sees them.
std::vector<std::uint32_t> node_priorities(const std::string& key) {
  std::vector<std::uint32_t> out;
  auto session = client::ZenohSession::cell().current();
  if (!session) return out;
  auto replies = session->liveliness().get("kivo/" + key + "/@node/*");
  if (!replies) return out;
  while (auto r = replies->receiver().recv_blocking()) {
    if (auto p = client::manager::parse_node_token(r->sample().key)) out.push_back(*p);
  }
  return out;
}

TEST(ManagerNetwork, ThroughABridgeANodeTokenAndABridgeWatcher) {
  KZ_IN_NETNS();
  NetworkRig rig({"--scout"});
  rig.serve();
  ::kivo::log::ScopedCapture cap("info");
  ASSERT_TRUE(rig.manager->connect(SnTarget{"HND.7"}, "net", ConnectOptions{}));
  ManagerProbe probe(*rig.manager);
  EXPECT_EQ(probe.node_token_names(), std::vector<std::string>{"net"});
  EXPECT_EQ(probe.watcher_names(), std::vector<std::string>{"net"});
  EXPECT_TRUE(logged(cap, "[HND_7] Declared @node token (priority=1)"));
  // The device's own serial number; its network key names the tokens.
  EXPECT_TRUE(logged(cap, "Started bridge watcher for 'net' (sn: HND.7, priority=1)"));
  EXPECT_EQ(node_priorities("HND_7"), std::vector<std::uint32_t>{1});

  // A disconnect withdraws the token.
  ASSERT_TRUE(rig.manager->disconnect("net"));
  EXPECT_TRUE(::kivo::testing::eventually([] { return node_priorities("HND_7").empty(); }));
}

TEST(ManagerNetwork, RouterAddressGetsTheDisconnectOnlyWatcher) {
  KZ_IN_NETNS();
  for (bool enable_bridge : {true, false}) {
    NetworkRig rig({"--scout", "--mode", "router", "--listen", R"(["udp/127.0.0.1:7447"])"});
    rig.serve();
    rig.discovery->records = {ScanRecord{"127.0.0.1:7447", "HND.7", std::nullopt,
                                         TransportType::Zenoh, core::frame::DeviceKind::Unknown}};
    ::kivo::log::ScopedCapture cap("info");
    ConnectOptions options;
    options.enable_bridge = enable_bridge;
    ASSERT_TRUE(rig.manager->connect(AddressTarget{"127.0.0.1:7447"}, "net", options));
    ManagerProbe probe(*rig.manager);
    EXPECT_TRUE(logged(cap, "Started disconnect-only bridge watcher for 'net' (sn: HND.7)"));
    EXPECT_EQ(probe.watcher_names(), std::vector<std::string>{"net"});
    EXPECT_TRUE(probe.node_token_names().empty());
    ASSERT_TRUE(rig.manager->disconnect("net"));
  }
}

TEST(ManagerNetwork, GracePeriodKeepsOrDropsTheDevice) {
  KZ_IN_NETNS();
  NetworkRig rig({"--scout", "--mode", "router", "--listen", R"(["udp/127.0.0.1:7447"])"});
  rig.serve();
  rig.discovery->records = {ScanRecord{"127.0.0.1:7447", "HND.7", std::nullopt,
                                       TransportType::Zenoh, core::frame::DeviceKind::Unknown}};
  ::kivo::log::ScopedCapture cap("info");
  ASSERT_TRUE(rig.manager->connect(AddressTarget{"127.0.0.1:7447"}, "net", ConnectOptions{}));
  ASSERT_TRUE(logged(cap, "Started disconnect-only bridge watcher for 'net'"));
  // The watcher's session reaches the device once it saw its token.
  ASSERT_TRUE(logged(cap, "Bridge up: device HND_7"));

  // Withdrawn briefly: back before the grace period ends.
  ASSERT_TRUE(rig.dev.cmd("untoken"));
  ASSERT_TRUE(logged(cap, "[net] Bridge down (sn=HND_7), re-checking after grace period"));
  ASSERT_TRUE(rig.dev.cmd("token"));
  ASSERT_TRUE(logged(cap, "[net] @alive returned within grace period; keeping connection"));
  ManagerProbe probe(*rig.manager);
  EXPECT_EQ(probe.device_names(), std::vector<std::string>{"net"});

  // Withdrawn for good.
  ASSERT_TRUE(rig.dev.cmd("untoken"));
  ASSERT_TRUE(logged(cap, "[net] Bridge still down, disconnecting"));
  EXPECT_TRUE(::kivo::testing::eventually([&] {
    return probe.device_names().empty() && probe.watcher_names().empty() &&
           probe.node_token_names().empty() && probe.bridge_names().empty();
  }));
}

}  // namespace
}  // namespace kivo::sdk::testing
