/*
 * Runs the USB scan against simulated devices on pseudo-terminals. The port list is injected
 * through ports(), so each test decides which vendor and product numbers a path claims to have.
 * Besides the returned records, tests ask the simulators how many DISCOVER requests reached them,
 * which proves whether a port was probed at all.
 */
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "client/discovery/discovery.hpp"
#include "client/manager/device_manager.hpp"
#include "client/tests/discovered_device_print.hpp"
#include "client/tests/sim_process.hpp"

namespace kivo::client::discovery {
namespace {

using testing::SimProcess;

constexpr std::string_view kTarget = "kivo_client::discovery";

/// DISCOVER requests the simulated device has received so far.
int discovers_received(SimProcess& sim) {
  std::smatch m;
  auto state = sim.command(R"({"cmd":"state"})");
  // The counter may be absent from the state text, which counts as zero requests.
  if (!std::regex_search(state, m, std::regex(R"("rx_0x00":\s*(\d+))"))) return 0;
  return std::stoi(m[1].str());
}

// The lister owns its copy of the list, so the temporary passed in may be gone when the scan calls
// it.
SerialPortLister ports(std::vector<SerialPortInfo> list) {
  return [list] { return std::expected<std::vector<SerialPortInfo>, ListError>(list); };
}

TEST(UsbScan, ProbesOnlyCandidatePortsAndKeepsAnsweringOnes) {
  SimProcess good({"--pty", "--kind", "glove", "--set",
                   R"({"cmd":"discover","device_type":2,"serial":"HND2-0042"})"});
  SimProcess silent({"--pty", "--kind", "glove", "--set", R"({"cmd":"silent","on":true})"});
  SimProcess decoy({"--pty", "--kind", "glove"});
  ASSERT_TRUE(good.ok() && silent.ok() && decoy.ok());
  // Bytes before the answer, then a header that does not decode.
  good.command(R"({"cmd":"junk","hex":"00ff4b"})");
  good.command(R"({"cmd":"broken_header"})");

  log::ScopedCapture cap("debug");
  // The answering port comes last, so the silent, foreign and unopenable ones before it must not
  // end the scan. The decoy differs from a candidate just in its product number.
  auto found = scan_usb(ports({
      {silent.pty(), kUsbVendorId, kUsbProductId},
      {decoy.pty(), kUsbVendorId, 0x4B01},
      {"/nonexistent/ttyACM9", kUsbVendorId, kUsbProductId},
      {good.pty(), kUsbVendorId, kUsbProductId},
  }));

  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (DiscoveredDevice{good.pty(), "HND2-0042", std::nullopt, TransportType::Usb,
                                        core::frame::DeviceKind::Hand2}));
  EXPECT_EQ(cap.find("USB scan: discovered device SN 'HND2-0042' on " + good.pty(), kTarget).size(),
            1u);
  EXPECT_EQ(
      cap.find("USB scan: no DISCOVER response on " + silent.pty() + ", device will be ignored",
               kTarget)
          .size(),
      1u);
  // A port that cannot be opened goes without a word.
  EXPECT_TRUE(cap.find("/nonexistent/ttyACM9").empty());
  // A silent port is asked once and not retried; the decoy is not asked at all.
  EXPECT_EQ(discovers_received(silent), 1);
  EXPECT_EQ(discovers_received(decoy), 0);
}

TEST(UsbScan, DeviceTypeCodesAboveThreeAreUnknown) {
  SimProcess sim({"--pty", "--kind", "glove", "--set", R"({"cmd":"discover","device_type":4})"});
  ASSERT_TRUE(sim.ok());
  auto found = scan_usb(ports({{sim.pty(), kUsbVendorId, kUsbProductId}}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].sn, "KG1K-SIM-0001");
  // parse_discover_response keeps such codes raw; the mapping to Unknown happens on the way to the
  // scan's record.
  EXPECT_EQ(found[0].device_type, core::frame::DeviceKind::Unknown);
}

TEST(UsbScan, AConnectedPortIsNeitherOpenedNorRead) {
  SimProcess sim({"--pty", "--kind", "glove"});
  ASSERT_TRUE(sim.ok());
  DeviceManager manager;
  ConnectOptions options;
  options.auto_time_sync_interval = std::nullopt;
  auto entry = manager.connect_protocol(
      "left", "",
      DiscoveredDevice{sim.pty(), std::nullopt, std::nullopt, TransportType::Usb,
                       core::frame::DeviceKind::Unknown},
      options);
  ASSERT_TRUE(entry) << entry.error().message();
  // Taken after the connect, so requests sent while connecting do not disturb the comparison.
  const int discovers = discovers_received(sim);

  log::ScopedCapture cap("debug");
  EXPECT_TRUE(scan_usb(ports({{sim.pty(), kUsbVendorId, kUsbProductId}})).empty());
  // Not even the "no DISCOVER response" line may appear, since the port is passed over before
  // probing.
  EXPECT_TRUE(cap.find(sim.pty(), kTarget).empty());
  EXPECT_EQ(discovers_received(sim), discovers);

  // The session goes on over the port it holds.
  EXPECT_TRUE((*entry)->is_connected());
  // Had the scan read from this port, it could have taken bytes meant for the session, and this
  // request would miss its reply.
  auto rate = DeviceManager::get_raw(**entry, "sample_rate_hz");
  ASSERT_TRUE(rate) << rate.error().message();
  EXPECT_EQ(*rate, (std::vector<std::uint8_t>{100}));
}

}  // namespace
}  // namespace kivo::client::discovery
