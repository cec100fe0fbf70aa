#include "client/manager/connect_address.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "base/testing/loopback_udp.hpp"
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
  kivo::testing::LoopbackUdpSocket silent;
  ASSERT_GE(silent.fd(), 0);
  const std::string address = silent.address();

  DeviceManager devices;
  auto entry = manager::connect_address(devices, address, quick_options(), "ex");
  ASSERT_FALSE(entry);
  EXPECT_EQ(devices.device("ex"), nullptr);
  EXPECT_TRUE(devices.connected_devices().empty());
}

}  // namespace
}  // namespace kivo::client
