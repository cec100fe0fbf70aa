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
  ASSERT_TRUE(b.cmd(connect("HND.7", "net"))) << b.dump();
  ASSERT_TRUE(c.cmd(connect("HND.7", "net"))) << c.dump();
  ASSERT_TRUE(b.await_log("Started bridge watcher for 'net'"));
  ASSERT_TRUE(c.await_log("Started bridge watcher for 'net'"));
  // B's takeover finds no device and no bridge: its connect fails at once,
  // without the pauses between capability attempts.
  ASSERT_TRUE(b.cmd({{"op", "pauses"}, {"on", false}}));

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
  ASSERT_TRUE(c.cmd(connect("EXMP-SIM-0001", "ex"))) << c.dump();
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

// A process that reached the device through another's bridge, with the
// network record of that bridge in its scan cache, takes the device over
// directly once the bridge goes: one direct connect after its rank wait,
// keeping the device's one real serial number, with and without dots.
TEST(SdkProcesses, TheSecondProcessTakesTheDeviceOverDirectly) {
  KZ_IN_NETNS();
  for (const std::string sn : {"EXMP-SIM-0001", "EXMP.SIM.0001"}) {
    SCOPED_TRACE(sn);
    client::testing::SimProcess sim({"--kind", "example"});
    ASSERT_TRUE(sim.ok());
    sim.command(R"({"cmd":"discover","serial":")" + sn + R"("})");
    const std::vector<std::string> args{"--sim-address", sim.address(), "--sim-sn", sn};
    SdkNode a(args), b(args);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a.cmd(connect(sn, "ex")));
    ASSERT_TRUE(a.await_log("Auto-started DeviceBridge for 'ex'"));
    // B does not find the device itself and goes through A's bridge; its
    // scan then lists the device by A's bridge only.
    ASSERT_TRUE(b.cmd({{"op", "discovery"}, {"visible", false}}));
    auto reached = b.run(connect(sn, "ex"));
    ASSERT_TRUE(reached.value("ok", false)) << b.dump();
    EXPECT_EQ(reached["sn"], sn) << "the device's own serial number, not its network key";
    EXPECT_EQ(b.run({{"op", "scan"}})["sns"], nlohmann::json::array({sn}));
    ASSERT_TRUE(b.cmd({{"op", "discovery"}, {"visible", true}}));
    ASSERT_TRUE(b.await_log("Started bridge watcher for 'ex' (sn: " + sn + ", priority=2)"));

    const int hellos = sim.requests(0x02);
    const int network_tries = b.log_count("trying Zenoh");
    a.kill();
    ASSERT_TRUE(b.await_log("[ex] Takeover succeeded (priority=2)", std::chrono::seconds(40)))
        << b.dump();
    EXPECT_EQ(sim.requests(0x02), hellos + 1) << "one direct connect";
    EXPECT_EQ(b.log_count("trying Zenoh"), network_tries) << "no network attempt";
    EXPECT_EQ(b.run({{"op", "names"}})["names"], "devices=ex bridges=ex tokens=ex watchers=");
    EXPECT_EQ(b.read("ex", "message", "text"), "hello");
  }
}

// The user disconnects a device while its takeover is connecting it again:
// the disconnect ends the takeover first, the device stays disconnected and
// its name is free.
TEST(SdkProcesses, ADeviceDisconnectedDuringItsTakeoverStaysDisconnected) {
  KZ_IN_NETNS();
  client::testing::SimProcess sim({"--kind", "example"});
  ASSERT_TRUE(sim.ok());
  const std::vector<std::string> args{"--sim-address", sim.address(), "--sim-sn", "EXMP-SIM-0001"};
  SdkNode a(args), b(args);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.cmd(connect("EXMP-SIM-0001", "ex")));
  ASSERT_TRUE(a.await_log("Auto-started DeviceBridge for 'ex'"));
  // B goes through A's bridge, so it watches that bridge.
  ASSERT_TRUE(b.cmd({{"op", "discovery"}, {"visible", false}}));
  ASSERT_TRUE(b.cmd(connect("EXMP-SIM-0001", "ex"))) << b.dump();
  ASSERT_TRUE(b.cmd({{"op", "discovery"}, {"visible", true}}));
  ASSERT_TRUE(b.await_log("Started bridge watcher for 'ex'"));

  // The takeover's HELLO is answered late (within its time-out): its connect
  // is under way a while.
  sim.command(R"({"cmd":"delay","ms":700,"types":[3]})");
  const int hellos = sim.requests(0x02);
  a.kill();
  ASSERT_TRUE(kivo::testing::eventually([&] { return sim.requests(0x02) > hellos; },
                                        std::chrono::seconds(40)))
      << b.dump();
  ASSERT_TRUE(b.cmd({{"op", "disconnect"}, {"name", "ex"}}));
  // However the takeover ended, it must not have brought the device back.
  ASSERT_TRUE(kivo::testing::eventually([&] {
    return b.log_count("[ex] Takeover") +
               b.log_count("[ex] Bridge watcher stopped; takeover dropped") >
           0;
  }));
  EXPECT_EQ(b.log_count("[ex] Takeover succeeded"), 0);
  EXPECT_EQ(b.run({{"op", "names"}})["names"], "devices= bridges= tokens= watchers=");
  sim.command(R"({"cmd":"delay","ms":0})");
  EXPECT_TRUE(b.cmd(connect("EXMP-SIM-0001", "ex"))) << "the name is free: " << b.dump();
}

}  // namespace
}  // namespace kivo::sdk::testing
