// The manager over the real device client, reaching the simulated network
// device: by serial number and by router address. Each test runs in a
// network namespace of its own (port 7447, multicast scouting).
#include <gtest/gtest.h>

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
  EXPECT_EQ(device.client()->backend_kind(), device::BackendKind::Zenoh);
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
                                       TransportType::Zenoh, client::DeviceType::Unknown}};
  auto device = rig.manager->connect(AddressTarget{"127.0.0.1:7447"}, "net", ConnectOptions{});
  ASSERT_TRUE(device) << device.error().message();
  typed_access(rig.dev, *device);
  ASSERT_TRUE(rig.manager->disconnect("net"));
}

}  // namespace
}  // namespace kivo::sdk::testing
