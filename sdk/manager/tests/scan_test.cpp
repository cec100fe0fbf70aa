/*
 * Checks how one aggregate scan joins three sources: fake discovery records, a fake network scan
 * and a fake native listing. Each test loads the fakes of a Rig, calls scan() and examines the
 * outcome. The first follows the serial numbers into the returned list, the scan cache and the
 * log; the second compares whole devices built from discovery records.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "sdk/manager/tests/fakes.hpp"

namespace kivo::sdk::testing {
namespace {

// The address goes in twice: as the general address and in the fifth field, where RecordFields
// expects it for a Zenoh device.
DiscoveredDevice network_device(std::string sn, std::string address) {
  return DiscoveredDevice{std::move(sn), "",           address, std::nullopt,
                          address,       std::nullopt, 0,       TransportType::Zenoh};
}

TEST(ManagerScan, SourcesMergeAndSummarise) {
  struct Case {
    const char* what;
    std::vector<ScanRecord> discovered;
    std::vector<DiscoveredDevice> network;
    bool network_throws;
    SdkResult<std::vector<DiscoveredDevice>> native;
    std::vector<std::string> sns;  ///< returned, in order
    const char* summary;
    const char* warning;  ///< nullptr: none
  };
  const ScanRecord serial{"/dev/ttyACM0", "KVGL01", std::nullopt, TransportType::Usb,
                          core::frame::DeviceKind::Glove};
  // Discovered devices come first, followed by those of the other sources. In the merge case AB_1
  // from the network counts as the AB.1 already discovered and the second CD is dropped, so four
  // entries leave two: Udp 1, Zenoh 1. A failing source costs only its own devices: in the last
  // case CD is missing while the serial and native devices stay.
  const Case cases[] = {
      {"nothing",
       {},
       {},
       false,
       std::vector<DiscoveredDevice>{},
       {},
       "scan complete: no devices found",
       nullptr},
      {"serial port and native hand",
       {serial},
       {},
       false,
       std::vector<DiscoveredDevice>{native_hand("KVHJ01")},
       {"KVGL01", "KVHJ01"},
       "scan complete: 2 device(s) total (Usb: 2)",
       nullptr},
      {"same device over discovery and network",
       {udp_record("AB.1")},
       {network_device("AB_1", "zenoh://AB_1"), network_device("CD", "zenoh://CD"),
        network_device("CD", "zenoh://CD2")},
       false,
       std::vector<DiscoveredDevice>{},
       {"AB.1", "CD"},
       "scan complete: 2 device(s) total (Udp: 1, Zenoh: 1)",
       nullptr},
      {"a network record with a plain address counts as Udp",
       {ScanRecord{"10.0.0.5:7447", "Z1", std::nullopt, TransportType::Zenoh,
                   core::frame::scanned_kind(9)},
        serial},
       {},
       false,
       std::vector<DiscoveredDevice>{},
       {"Z1", "KVGL01"},
       "scan complete: 2 device(s) total (Udp: 1, Usb: 1)",
       nullptr},
      {"failing native listing",
       {serial},
       {},
       false,
       std::unexpected(SdkError::internal("kivo_hand_native::list_devices: bus error")),
       {"KVGL01"},
       "scan complete: 1 device(s) total (Usb: 1)",
       "scan_cpp_native failed during aggregate scan: Internal error: "
       "kivo_hand_native::list_devices: bus error"},
      {"crashing network scan",
       {serial},
       {network_device("CD", "zenoh://CD")},
       true,
       std::vector<DiscoveredDevice>{native_hand("KVHK02")},
       {"KVGL01", "KVHK02"},
       "scan complete: 2 device(s) total (Usb: 2)",
       "Zenoh scan thread panicked"},
  };
  for (const auto& c : cases) {
    // A new rig per case, so that no device cached by an earlier case can satisfy a later one.
    Rig rig;
    ::kivo::log::ScopedCapture cap("info");
    rig.discovery->records = c.discovered;
    rig.network->found = c.network;
    rig.network->scan_throws = c.network_throws;
    rig.native->listing = c.native;
    auto r = rig.manager->scan();
    ASSERT_TRUE(r) << c.what;
    std::vector<std::string> sns;
    for (const auto& d : *r) sns.push_back(d.sn);
    EXPECT_EQ(sns, c.sns) << c.what;
    std::vector<std::string> cached;
    // An entry without a serial number shows up as a dash and fails the comparison instead of
    // being passed over.
    for (const auto& e : rig.probe().scan_cache()) cached.push_back(e.sn.value_or("-"));
    EXPECT_EQ(cached, c.sns) << c.what;
    // Together with the next check, this makes the expected summary the sole one the manager logs.
    EXPECT_EQ(cap.find("scan complete", "kivo_sdk::manager").size(), 1u) << c.what;
    EXPECT_EQ(cap.find(c.summary, "kivo_sdk::manager").size(), 1u) << c.what;
    std::size_t warnings = 0;
    // Warnings are counted whatever their log target, so an unexpected one elsewhere fails the
    // case too.
    for (const auto& rec : cap.records()) warnings += rec.level == ::kivo::log::Level::Warn;
    EXPECT_EQ(warnings, c.warning ? 1u : 0u) << c.what;
    if (c.warning) {
      EXPECT_EQ(cap.find(c.warning).size(), 1u) << c.what;
    }
  }
}

TEST(ManagerScan, RecordFields) {
  Rig rig;
  rig.discovery->records = {
      ScanRecord{"/dev/ttyACM0", "S1", std::nullopt, TransportType::Usb,
                 core::frame::scanned_kind(2)},
      ScanRecord{"127.0.0.1:50000", "S2", "127.0.0.1", TransportType::Udp,
                 core::frame::scanned_kind(7)},
      ScanRecord{"zenoh://S3", "S3", std::nullopt, TransportType::Zenoh,
                 core::frame::scanned_kind(1)},
      ScanRecord{"x", std::nullopt, std::nullopt, TransportType::CppNative,
                 core::frame::scanned_kind(3)},
  };
  auto r = rig.manager->scan();
  ASSERT_TRUE(r);
  // The transport decides where the address is repeated: fourth field for Usb, fifth for Udp and
  // Zenoh, nowhere for CppNative. Kinds 1, 2 and 3 come through unchanged while 7 becomes 0, and a
  // record without a serial number stays in the list with an empty one.
  const std::vector<DiscoveredDevice> expected = {
      {"S1", "", "/dev/ttyACM0", "/dev/ttyACM0", std::nullopt, std::nullopt, 2, TransportType::Usb},
      {"S2", "", "127.0.0.1:50000", std::nullopt, "127.0.0.1:50000", "127.0.0.1", 0,
       TransportType::Udp},
      {"S3", "", "zenoh://S3", std::nullopt, "zenoh://S3", std::nullopt, 1, TransportType::Zenoh},
      {"", "", "x", std::nullopt, std::nullopt, std::nullopt, 3, TransportType::CppNative},
  };
  EXPECT_EQ(*r, expected);
}

}  // namespace
}  // namespace kivo::sdk::testing
