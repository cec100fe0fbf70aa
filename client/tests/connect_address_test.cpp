#include "client/manager/connect_address.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/tests/sim_process.hpp"

namespace kivo::client {
namespace {

using namespace std::chrono_literals;

ConnectOptions quick_options() {
  ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  o.timeout_ms = 300;
  return o;
}

TEST(ConnectAddress, ProbesConnectsAndRegistersUnderTheName) {
  testing::SimProcess sim({"--kind", "example"});
  ASSERT_TRUE(sim.ok());
  DeviceManager devices;
  auto events = devices.subscribe_events();
  auto entry = manager::connect_address(devices, sim.address(), quick_options(), "ex");
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ((*entry)->serial_number(), "EXMP-SIM-0001");
  EXPECT_EQ((*entry)->name(), "ex");
  EXPECT_EQ((*entry)->target().address, sim.address());
  EXPECT_EQ(devices.device("ex"), *entry);
  EXPECT_TRUE((*entry)->find_resource("message"));
  auto ev = events.recv_blocking(10s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev,
            (DeviceEvent{DeviceEventKind::Connected, static_cast<std::uint8_t>(TransportType::Udp),
                         "ex", "EXMP-SIM-0001"}));
  EXPECT_TRUE(devices.disconnect("ex"));
}

TEST(ConnectAddress, SilentAddressRegistersNothing) {
  // A bound socket that never answers.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  DeviceManager devices;
  auto entry = manager::connect_address(devices, address, quick_options(), "ex");
  ASSERT_FALSE(entry);
  EXPECT_EQ(devices.device("ex"), nullptr);
  EXPECT_TRUE(devices.connected_devices().empty());
  ::close(fd);
}

}  // namespace
}  // namespace kivo::client
