#include <gtest/gtest.h>

#include "base/log.hpp"
#include "sdk/manager/tests/fakes.hpp"

namespace kivo::sdk::testing {
namespace {

ConnectOptions no_bridge() {
  ConnectOptions o;
  o.enable_bridge = false;
  return o;
}

TEST(ManagerRouting, SerialNumberUsesCacheBeforeScanning) {
  Rig rig;
  rig.discovery->records = {udp_record("KVGL01")};
  ASSERT_TRUE(rig.manager->scan());
  ASSERT_EQ(rig.discovery->scans.load(), 1);

  ASSERT_TRUE(rig.manager->connect(SnTarget{"KVGL01"}, "glove", no_bridge()));
  EXPECT_EQ(rig.discovery->scans.load(), 1) << "a cache hit scans nothing";
  EXPECT_EQ(rig.client->count("connect_protocol"), 1);

  // A miss scans once (discovery and native) and replaces the cache.
  rig.discovery->records = {udp_record("KVGL02", "127.0.0.1:50001")};
  ASSERT_TRUE(rig.manager->connect(SnTarget{"KVGL02"}, "other", no_bridge()));
  EXPECT_EQ(rig.discovery->scans.load(), 2);
  EXPECT_EQ(rig.native->scans.load(), 2);
  EXPECT_EQ(rig.probe().scan_cache(), rig.discovery->records);
}

TEST(ManagerRouting, NativeOnlySerialNumberGoesToNativeSeam) {
  Rig rig;
  rig.native->listing = std::vector<DiscoveredDevice>{native_hand("KVHJ07")};
  auto r = rig.manager->connect(SnTarget{"KVHJ07"}, "hand");
  EXPECT_FALSE(r);
  EXPECT_EQ(rig.native->connects.load(), 1);
  EXPECT_EQ(rig.native->last_sn, "KVHJ07");
  EXPECT_EQ(rig.client->count("connect_protocol"), 0);
  EXPECT_EQ(rig.client->count("connect_zenoh_by_sn"), 0);
}

TEST(ManagerRouting, SerialNumberFallbacks) {
  struct Case {
    const char* what;
    bool bridge;
    bool found;
    bool direct_fails;
    bool zenoh_fails;
    bool name_taken;  ///< a connected device holds the name already
    const char* error;  ///< nullptr: connected
    int zenoh_calls;
    const char* info;  ///< nullptr: no INFO about Zenoh
  };
  const Case cases[] = {
      {"not found, bridge off", false, false, false, false, false, "Device not found", 0, nullptr},
      {"not found, network finds it", true, false, false, false, false, nullptr, 1,
       "Device 'AB.1' not found via scan, trying Zenoh (sn: AB_1)..."},
      {"not found anywhere", true, false, false, true, false, "Device not found", 1,
       "Device 'AB.1' not found via scan, trying Zenoh (sn: AB_1)..."},
      {"not found, the name taken: says so", true, false, false, true, true,
       "Internal error: Protocol error: Alias 'dev' already in use by a connected device", 1,
       "Device 'AB.1' not found via scan, trying Zenoh (sn: AB_1)..."},
      {"direct fails, bridge off", false, true, true, false, false, "Device disconnected", 0,
       nullptr},
      {"direct fails, network works", true, true, true, false, false, nullptr, 1,
       "Direct connect failed for 'AB.1', trying Zenoh (sn: AB_1)..."},
      {"direct and network fail: the direct error", true, true, true, true, false,
       "Device disconnected", 1, "Direct connect failed for 'AB.1', trying Zenoh (sn: AB_1)..."},
  };
  for (const auto& c : cases) {
    Rig rig;
    ::kivo::log::ScopedCapture cap;
    if (c.found) rig.discovery->records = {udp_record("AB.1")};
    if (c.direct_fails) rig.client->protocol_error = client::ClientError::disconnected();
    if (c.zenoh_fails) rig.client->zenoh_error = client::ClientError::unsupported("no network");
    if (c.name_taken) rig.client->add("dev", "OTHER");
    ConnectOptions o;
    o.enable_bridge = c.bridge;
    auto r = rig.manager->connect(SnTarget{"AB.1"}, "dev", o);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
      EXPECT_TRUE(rig.probe().device_names().empty()) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
    EXPECT_EQ(rig.client->count("connect_zenoh_by_sn"), c.zenoh_calls) << c.what;
    auto lines = cap.find("trying Zenoh", "kivo_sdk::manager");
    if (c.info) {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_EQ(lines[0].message, c.info);
    } else {
      EXPECT_TRUE(lines.empty()) << c.what;
    }
  }
}

TEST(ManagerRouting, AddressForms) {
  struct Case {
    const char* address;
    const char* route;  ///< operation reached, or the error text
  };
  const Case cases[] = {
      {"usb:0483:2000:", "native"},
      {"usb:0483:2000:KVHK02", "native"},
      {"COM3",
       "Unsupported operation: Direct USB path connection not yet supported. Use scan() + connect "
       "by SN."},
      {"/dev/ttyACM0",
       "Unsupported operation: Direct USB path connection not yet supported. Use scan() + "
       "connect by SN."},
      {"192.168.1.100:50000", "connect_address"},
      {"127.0.0.1:+7447", "connect_zenoh"},
      {"127.0.0.1:07447", "connect_zenoh"},
      {"127.0.0.2:7447", "connect_address"},  // not among the network records
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.network->found = {
        DiscoveredDevice{"KVGL09", "", "127.0.0.1:+7447", std::nullopt, "127.0.0.1:+7447",
                         std::nullopt, 0, TransportType::Zenoh},
        DiscoveredDevice{"KVGL10", "", "127.0.0.1:07447", std::nullopt, "127.0.0.1:07447",
                         std::nullopt, 0, TransportType::Zenoh}};
    ASSERT_TRUE(rig.manager->scan());
    auto r = rig.manager->connect(AddressTarget{c.address}, "dev", no_bridge());
    std::string route;
    if (rig.native->connects.load() > 0) route = "native";
    for (const char* op : {"connect_address", "connect_zenoh", "connect_protocol"}) {
      if (rig.client->count(op) > 0) route += op;
    }
    if (route.empty()) {
      ASSERT_FALSE(r) << c.address;
      route = r.error().message();
    }
    EXPECT_EQ(route, c.route) << c.address;
    if (route == "native") {
      EXPECT_EQ(rig.native->last_sn, std::string(c.address).substr(14));
    }
    if (route == "connect_zenoh") {
      EXPECT_EQ(rig.client->zenoh_addresses, std::vector<std::string>{c.address});
      EXPECT_EQ(rig.client->last_sn,
                c.address == std::string("127.0.0.1:+7447") ? "KVGL09" : "KVGL10");
    }
  }
}

TEST(ManagerRouting, RouterEndpointScansOnceWhenNotCached) {
  Rig rig;
  rig.network->found = {DiscoveredDevice{"KVGL09", "", "10.0.0.5:7447", std::nullopt,
                                         "10.0.0.5:7447", std::nullopt, 0, TransportType::Zenoh}};
  ASSERT_TRUE(rig.manager->connect(AddressTarget{"10.0.0.5:7447"}, "dev", no_bridge()));
  EXPECT_EQ(rig.discovery->scans.load(), 1);
  EXPECT_EQ(rig.client->count("connect_zenoh"), 1);
  EXPECT_EQ(rig.client->last_sn, "KVGL09");
}

TEST(ManagerRouting, Handedness) {
  struct Case {
    const char* what;
    Handedness side;
    std::vector<ScanRecord> records;
    const char* result;  ///< the serial number connected, or the error text
    const char* address;
  };
  const Case cases[] = {
      {"one left among others",
       Handedness::Left,
       {udp_record("ABCJ01"), udp_record("ABCK02"), udp_record("AB")},
       "ABCJ01",
       "127.0.0.1:50000"},
      {"right",
       Handedness::Right,
       {udp_record("ABCJ01"), udp_record("ABCK02")},
       "ABCK02",
       "127.0.0.1:50000"},
      {"two left",
       Handedness::Left,
       {udp_record("ABCJ01"), udp_record("ABCJ02")},
       "Multiple left devices found via scan: [ABCJ01, ABCJ02]. Connect by SN explicitly to "
       "disambiguate.",
       ""},
      {"one device over two ways: the direct one",
       Handedness::Left,
       {ScanRecord{"zenoh://ABCJ01", "ABCJ01", std::nullopt, TransportType::Zenoh,
                   core::frame::DeviceKind::Unknown},
        udp_record("ABCJ01", "127.0.0.1:50009")},
       "ABCJ01",
       "127.0.0.1:50009"},
      {"none",
       Handedness::Right,
       {udp_record("ABCJ01"), udp_record("ABK")},
       "Device not found",
       ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.discovery->records = c.records;
    auto r = rig.manager->connect(HandednessTarget{c.side}, "hand", no_bridge());
    EXPECT_EQ(rig.native->scans.load(), 0) << c.what;
    EXPECT_EQ(rig.probe().scan_cache(), c.records) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().message(), c.result) << c.what;
      EXPECT_EQ(rig.client->count("connect_protocol"), 0) << c.what;
      continue;
    }
    EXPECT_EQ(rig.client->last_sn, c.result) << c.what;
    EXPECT_EQ(rig.client->last_address, c.address) << c.what;
    EXPECT_EQ(r->sn(), c.result) << c.what;
  }
}

TEST(ManagerRouting, HandednessFallbackLine) {
  Rig rig;
  ::kivo::log::ScopedCapture cap;
  rig.discovery->records = {udp_record("AB.J1")};
  rig.client->protocol_error = client::ClientError::disconnected();
  ASSERT_TRUE(rig.manager->connect(HandednessTarget{Handedness::Left}, "hand"));
  EXPECT_EQ(cap.find("Direct connect failed for handedness left (sn 'AB.J1'), trying Zenoh "
                     "(sn: AB_J1)...")
                .size(),
            1u);
}

}  // namespace
}  // namespace kivo::sdk::testing
