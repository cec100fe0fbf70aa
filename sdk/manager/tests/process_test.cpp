// SDK processes sharing one network device: node priorities by arrival and
// the takeover after the device's bridge goes. Each test runs in a network
// namespace of its own; `zdev` stands in for the bridge.
#include <gtest/gtest.h>

#include "client/tests/sim_process.hpp"
#include "client/zenoh/tests/zdev.hpp"
#include "sdk/manager/tests/sdk_node.hpp"
#include "zenoh/tests/netns.hpp"

namespace kivo::sdk::testing {
namespace {

constexpr const char* kSummary =
    R"(json {"serial_number":"HND.7","device_id":3,"resources":[{"path":"rate","can_get":true,"can_set":true}]})";

/// A connect by serial number with the SDK's default options.
nlohmann::json connect(const std::string& sn, const std::string& name) {
  return {{"op", "connect"}, {"sn", sn}, {"name", name}, {"time_sync", true}};
}

/// A bridge of the device HND.7 serving "rate" = 5.
std::unique_ptr<client::testing::Zdev> bridge() {
  auto dev = std::make_unique<client::testing::Zdev>("HND_7", std::vector<std::string>{"--scout"});
  EXPECT_TRUE(dev->ok());
  EXPECT_TRUE(dev->cmd(std::string("cap - ") + kSummary));
  EXPECT_TRUE(dev->cmd(std::string("cap kind=summary ") + kSummary));
  EXPECT_TRUE(dev->cmd("res rate 05"));
  EXPECT_TRUE(dev->cmd("token"));
  return dev;
}

TEST(SdkProcesses, PrioritiesFollowArrival) {
  KZ_IN_NETNS();
  auto dev = bridge();
  SdkNode a, b, c;
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  ASSERT_TRUE(a.cmd(connect("HND.7", "net")));
  EXPECT_EQ(a.priority("net"), 1);
  ASSERT_TRUE(b.cmd(connect("HND.7", "net")));
  EXPECT_EQ(b.priority("net"), 2);
  EXPECT_EQ(b.run({{"op", "names"}})["names"], "devices=net bridges= tokens=net watchers=net");
  ASSERT_TRUE(a.cmd({{"op", "disconnect"}, {"name", "net"}}));
  // One more than the highest alive, not the lowest free.
  ASSERT_TRUE(c.cmd(connect("HND.7", "net")));
  EXPECT_EQ(c.priority("net"), 3);
}

TEST(SdkProcesses, AFailedTakeoverLeavesTheNextNodeItsTurn) {
  KZ_IN_NETNS();
  auto dev = bridge();
  // Ranks far apart: the first node's attempt ends before the second wakes.
  SdkNode b({"--rank-step", "8000"}), c({"--rank-step", "8000"});
  ASSERT_TRUE(b.ok() && c.ok());
  ASSERT_TRUE(b.cmd(connect("HND.7", "net")));
  ASSERT_TRUE(c.cmd(connect("HND.7", "net")));
  ASSERT_TRUE(b.await_log("Started bridge watcher for 'net'"));
  ASSERT_TRUE(c.await_log("Started bridge watcher for 'net'"));

  ASSERT_TRUE(dev->cmd("close"));
  dev.reset();
  EXPECT_TRUE(b.await_log("[net] Bridge down, priority=1, rank=0, waiting "));
  EXPECT_TRUE(c.await_log("[net] Bridge down, priority=2, rank=1, waiting "));
  ASSERT_TRUE(b.await_log("[net] Takeover failed: ")) << b.dump();
  EXPECT_EQ(c.log_count("[net] Takeover"), 0);

  // A new bridge comes up before the second node's turn.
  dev = bridge();
  ASSERT_TRUE(c.await_log("[net] New bridge already exists, reconnecting via Zenoh"));
  EXPECT_TRUE(kivo::testing::eventually([&] { return c.read("net", "rate", "u8") == 5; }));
  EXPECT_EQ(b.log_count("New bridge already exists"), 0);
  if (HasFailure()) ADD_FAILURE() << "b: " << b.dump() << "\nc: " << c.dump();
}

TEST(SdkProcesses, TheNextNodeTakesOverTheLinkDeviceAndTheLastGoesThroughIt) {
  KZ_IN_NETNS();
  client::testing::SimProcess sim({"--kind", "example"});
  ASSERT_TRUE(sim.ok());
  // One session at a time, and a session whose heartbeats stop ends.
  sim.command(R"({"cmd":"one_session"})");
  sim.command(R"({"cmd":"expire"})");
  const std::vector<std::string> args{"--sim-address", sim.address(), "--sim-sn", "EXMP-SIM-0001"};
  SdkNode a(args), b(args), c(args);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  ASSERT_TRUE(a.cmd(connect("EXMP-SIM-0001", "ex")));
  EXPECT_EQ(a.priority("ex"), 1);
  ASSERT_TRUE(a.await_log("Auto-started DeviceBridge for 'ex'"));
  // Refused by the device, the others go through the first one's bridge.
  ASSERT_TRUE(b.cmd(connect("EXMP-SIM-0001", "ex"))) << b.dump();
  EXPECT_EQ(b.priority("ex"), 2);
  ASSERT_TRUE(c.cmd(connect("EXMP-SIM-0001", "ex")));
  EXPECT_EQ(c.priority("ex"), 3);
  EXPECT_EQ(c.read("ex", "message", "text"), "hello");

  a.kill();
  ASSERT_TRUE(b.await_log("[ex] Takeover succeeded (priority=2)", std::chrono::seconds(40)))
      << b.dump();
  ASSERT_TRUE(c.await_log("[ex] New bridge already exists, reconnecting via Zenoh",
                          std::chrono::seconds(40)))
      << c.dump();
  EXPECT_TRUE(
      kivo::testing::eventually([&] { return c.read("ex", "message", "text") == "hello"; }));
  EXPECT_EQ(b.run({{"op", "names"}})["names"], "devices=ex bridges=ex tokens=ex watchers=");
  EXPECT_EQ(c.log_count("Takeover succeeded"), 0);
}

}  // namespace
}  // namespace kivo::sdk::testing
