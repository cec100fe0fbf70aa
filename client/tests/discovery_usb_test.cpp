#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/discovery/discovery.hpp"
#include "client/tests/discovered_device_print.hpp"
#include "client/tests/sim_process.hpp"
#include "client/transport/usb.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client::discovery {
namespace {

using namespace std::chrono_literals;
using testing::SimProcess;

constexpr std::string_view kTarget = "kivo_client::discovery";

/// DISCOVER requests the simulated device has received so far.
int discovers_received(SimProcess& sim) {
  std::smatch m;
  auto state = sim.command(R"({"cmd":"state"})");
  if (!std::regex_search(state, m, std::regex(R"("rx_0x00":\s*(\d+))"))) return 0;
  return std::stoi(m[1].str());
}

SerialPortLister ports(std::vector<SerialPortInfo> list) {
  return [list] { return std::expected<std::vector<SerialPortInfo>, std::string>(list); };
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
  auto found = scan_usb(ports({
      {silent.pty(), kUsbVendorId, kUsbProductId},
      {decoy.pty(), kUsbVendorId, 0x4B01},
      {"/nonexistent/ttyACM9", kUsbVendorId, kUsbProductId},
      {good.pty(), kUsbVendorId, kUsbProductId},
  }));

  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (DiscoveredDevice{good.pty(), "HND2-0042", std::nullopt, TransportType::Usb,
                                        DeviceType::KivoHand2}));
  EXPECT_EQ(cap.find("USB scan: discovered device SN 'HND2-0042' on " + good.pty(), kTarget).size(),
            1u);
  EXPECT_EQ(cap.find("USB scan: no DISCOVER response on " + silent.pty() +
                         ", device will be ignored", kTarget).size(), 1u);
  // A port that cannot be opened goes without a word.
  EXPECT_TRUE(cap.find("/nonexistent/ttyACM9").empty());
  EXPECT_EQ(discovers_received(silent), 1);
  EXPECT_EQ(discovers_received(decoy), 0);
}

TEST(UsbScan, DeviceTypeCodesAboveThreeAreUnknown) {
  SimProcess sim({"--pty", "--kind", "glove", "--set", R"({"cmd":"discover","device_type":4})"});
  ASSERT_TRUE(sim.ok());
  auto found = scan_usb(ports({{sim.pty(), kUsbVendorId, kUsbProductId}}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].sn, "GLV1-SIM-0001");
  EXPECT_EQ(found[0].device_type, DeviceType::Unknown);
}

TEST(UsbScan, APortInUseIsNeitherOpenedNorRead) {
  SimProcess sim({"--pty", "--kind", "glove"});
  ASSERT_TRUE(sim.ok());
  auto rt = base::Runtime::multi_thread("usb-scan-test", 1);
  auto link = rt->block_on(UsbTransport::open(*rt, sim.pty(), MessageConfig{}));
  ASSERT_TRUE(link && *link) << (link && !*link ? link->error().message() : "");
  MessageManager messages = **link;

  log::ScopedCapture cap("debug");
  EXPECT_TRUE(scan_usb(ports({{sim.pty(), kUsbVendorId, kUsbProductId}})).empty());
  EXPECT_TRUE(cap.find(sim.pty(), kTarget).empty());
  EXPECT_EQ(discovers_received(sim), 0);

  // The link still owns the port: its own request is answered.
  auto request = core::frame::request::build_discover(7, 0);
  ASSERT_TRUE(request);
  auto answer = rt->block_on(messages.request(*request));
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->header.msg_type, core::frame::msg::kDiscoverResp);
  (void)rt->block_on(messages.shutdown());
  EXPECT_TRUE(messages.actor_task().join(10s));
}

}  // namespace
}  // namespace kivo::client::discovery
