/*
 * Runs the real UDP broadcast scan against a simulated device process inside a private network
 * namespace. NetworkNamespace prepares the namespace once before the first test, and the UdpScan
 * fixture skips its tests if that did not work. The loopback device carries two extra addresses,
 * so the scan broadcasts twice and one simulator answers both times. Tests then compare the merged
 * record and the captured log lines, since the log is where the replaced record can still be seen.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <sched.h>

#include "base/log.hpp"
#include "client/discovery/discovery.hpp"
#include "client/manager/device_manager.hpp"
#include "client/tests/discovered_device_print.hpp"
#include "client/tests/sim_process.hpp"

namespace kivo::client::discovery {
namespace {

using testing::SimProcess;

constexpr std::string_view kTarget = "kivo_client::discovery";

/// Moves the whole process into a network namespace of its own, before any
/// thread exists: only lo, with two test networks besides 127.0.0.1.
class NetworkNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    // unshare moves just the calling thread; threads and child processes started later inherit the
    // namespace, which is how the ip commands and the simulators end up in it. It needs
    // privileges, so failure is kept as a skip reason, not reported as a test failure.
    if (::unshare(CLONE_NEWNET) != 0) {
      reason_ = "network namespaces not allowed here";
      return;
    }
    // Loopback is down in a new namespace and has to be brought up first. The commands are
    // chained, so one failure makes the whole status nonzero.
    if (std::system("ip link set lo up && ip addr add 192.0.2.1/24 dev lo && "
                    "ip addr add 198.51.100.1/24 dev lo") != 0) {
      reason_ = "could not set up lo in the namespace";
      return;
    }
    ready_ = true;
  }
  static bool ready() { return ready_; }
  static const std::string& reason() { return reason_; }

 private:
  // Static, because the fixture asks for the state without having the environment object, which
  // GoogleTest owns.
  static inline bool ready_ = false;
  static inline std::string reason_;
};

// The pointer is kept so that registration runs during static initialisation, ahead of the test
// run.
[[maybe_unused]] const auto* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new NetworkNamespace);

/// A simulated device answering broadcasts on every address of lo.
SimProcess broadcast_sim(const std::string& discover_knobs = "") {
  // Port 0 lets the system choose a free port for the device, which tests read back through
  // sim.port().
  std::vector<std::string> args = {"--udp",         "0.0.0.0:0", "--broadcast",
                                   "0.0.0.0:50000", "--kind",    "glove"};
  if (!discover_knobs.empty()) {
    args.insert(args.end(), {"--set", R"({"cmd":"discover",)" + discover_knobs + "}"});
  }
  return SimProcess(args);
}

class UdpScan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetworkNamespace::ready()) GTEST_SKIP() << NetworkNamespace::reason();
  }
};

TEST_F(UdpScan, FindsTheDeviceOnceAtItsSourceAddress) {
  auto sim = broadcast_sim();
  ASSERT_TRUE(sim.ok());
  log::ScopedCapture cap("debug");
  auto found = scan_udp_broadcast();
  // Answered on both interfaces without an address of its own: each record
  // takes the answer's source, and the second interface is on the subnet of
  // its answer's source while the first is not.
  const auto port = std::to_string(sim.port());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (DiscoveredDevice{"198.51.100.1:" + port, "KG1K-SIM-0001", "198.51.100.1",
                                        TransportType::Udp, core::frame::DeviceKind::Glove}));
  // Measured against its own address, the first record would be near too and would stay. It is
  // replaced because both interfaces are judged against the address in the newer answer.
  EXPECT_EQ(cap.find("Replacing device KG1K-SIM-0001 local_addr: Some(\"192.0.2.1\") -> "
                     "Some(\"198.51.100.1\") (same subnet preferred)",
                     kTarget)
                .size(),
            1u);
  EXPECT_EQ(cap.find("Broadcast from lo (", kTarget).size(), 2u);
  EXPECT_TRUE(cap.find("127.0.0.1", kTarget).empty());
  EXPECT_EQ(cap.find("UDP scan: found device at 192.0.2.1:" + port +
                         " - SN: KG1K-SIM-0001 (local_ip: 192.0.2.1)",
                     kTarget)
                .size(),
            1u);
}

TEST_F(UdpScan, TheInterfaceOnTheDevicesSubnetWins) {
  struct Case {
    const char* advertised;
    const char* local_ip;
    std::size_t replaced;
  };
  const Case cases[] = {{"192.0.2.1", "192.0.2.1", 0}, {"198.51.100.1", "198.51.100.1", 1}};
  for (const auto& c : cases) {
    auto sim = broadcast_sim(std::string(R"("ipv4":")") + c.advertised + R"(","port":5555)");
    ASSERT_TRUE(sim.ok());
    log::ScopedCapture cap("debug");
    auto found = scan_udp_broadcast();
    ASSERT_EQ(found.size(), 1u) << c.advertised;
    EXPECT_EQ(found[0].address, std::string(c.advertised) + ":5555");
    EXPECT_EQ(found[0].local_ip, c.local_ip);
    EXPECT_EQ(cap.find("(same subnet preferred)", kTarget).size(), c.replaced) << c.advertised;
  }
}

TEST_F(UdpScan, PortOf7447MarksANetworkDeviceExceptAGlove) {
  struct Case {
    const char* knobs;
    TransportType transport;
    core::frame::DeviceKind type;
  };
  // Port 7447 turns the transport to Zenoh even for the unknown type code 4, but not for a glove;
  // 7448 leaves a hand on UDP.
  const Case cases[] = {
      {R"("ipv4":"192.0.2.1","port":7447,"device_type":2)", TransportType::Zenoh,
       core::frame::DeviceKind::Hand2},
      {R"("ipv4":"192.0.2.1","port":7447,"device_type":1)", TransportType::Udp,
       core::frame::DeviceKind::Glove},
      {R"("ipv4":"192.0.2.1","port":7447,"device_type":4)", TransportType::Zenoh,
       core::frame::DeviceKind::Unknown},
      {R"("ipv4":"192.0.2.1","port":7448,"device_type":3)", TransportType::Udp,
       core::frame::DeviceKind::Hand},
  };
  for (const auto& c : cases) {
    auto sim = broadcast_sim(c.knobs);
    ASSERT_TRUE(sim.ok());
    log::ScopedCapture cap("debug");
    auto found = scan_udp_broadcast();
    ASSERT_EQ(found.size(), 1u) << c.knobs;
    EXPECT_EQ(found[0].transport_type, c.transport) << c.knobs;
    EXPECT_EQ(found[0].device_type, c.type) << c.knobs;
    const bool zenoh = c.transport == TransportType::Zenoh;
    // Comparing the two flags checks both directions: the line must be there for Zenoh and absent
    // otherwise.
    EXPECT_EQ(cap.find("UDP scan: found ZENOH device at", kTarget).empty(), !zenoh) << c.knobs;
  }
}

TEST_F(UdpScan, AFoundDeviceConnects) {
  auto sim = broadcast_sim();
  ASSERT_TRUE(sim.ok());
  auto found = scan_udp_broadcast();
  ASSERT_EQ(found.size(), 1u);
  DeviceManager manager;
  // Subscribed before connecting, because try_recv below does not wait and the event has to be
  // queued by the time the connect returns.
  auto events = manager.subscribe_events();
  ConnectOptions options;
  options.auto_time_sync_interval = std::nullopt;
  auto entry = manager.connect_protocol("left", "", found[0], options);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ((*entry)->target(), found[0]);
  auto connected = events.try_recv();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->transport_type(), TransportType::Udp);
  EXPECT_TRUE(DeviceManager::get_raw(**entry, "sample_rate_hz"));
}

TEST_F(UdpScan, InterfaceListFailureIsAWarning) {
  log::ScopedCapture cap("debug");
  // The injected lister fails, so the scan has no interface to send from; it must return an empty
  // list and log both lines instead of raising an error.
  auto found = scan_udp_broadcast([] {
    return std::expected<std::vector<InterfaceAddress>, ListError>(
        std::unexpected(ListError::interfaces("no")));
  });
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(cap.find("Failed to get network interfaces: no", kTarget).size(), 1u);
  EXPECT_EQ(cap.find("No local interfaces found", kTarget).size(), 1u);
}

}  // namespace
}  // namespace kivo::client::discovery
