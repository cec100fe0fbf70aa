#include "sdk/manager/options.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "client/presence/zenoh_lease.hpp"
#include "sdk/manager/records.hpp"
#include "sdk/manager/tests/fakes.hpp"

namespace kivo::sdk::testing {
namespace {

TEST(ManagerOptions, TimeSyncPeriodBounds) {
  struct Case {
    std::optional<std::uint64_t> ms;
    const char* error;  ///< nullptr: accepted
    bool warns;
  };
  const Case cases[] = {
      {0, "Invalid configuration: auto_time_sync_interval cannot be zero; use None to disable",
       false},
      {99, "Invalid configuration: auto_time_sync_interval must be >= 100ms", false},
      {100, nullptr, false},
      {3'600'000, nullptr, false},
      {3'600'001, nullptr, true},
      {std::nullopt, nullptr, false},
  };
  for (const auto& c : cases) {
    ::kivo::log::ScopedCapture cap;
    ConnectOptions o;
    o.auto_time_sync_interval_ms = c.ms;
    auto r = check_options(o);
    if (c.error) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r) << c.ms.value_or(0);
    }
    auto warned = cap.find("Device clock may drift noticeably", "kivo_client::device");
    EXPECT_EQ(warned.size(), c.warns ? 1u : 0u) << c.ms.value_or(0);
  }
  ::kivo::log::ScopedCapture cap;
  ConnectOptions o;
  o.auto_time_sync_interval_ms = 3'601'000;
  ASSERT_TRUE(check_options(o));
  EXPECT_EQ(cap.find("auto_time_sync_interval = 3601s, > 1h. Device clock may drift noticeably "
                     "between syncs.")
                .size(),
            1u);
}

TEST(ManagerOptions, DeviceNameReasonsInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "device name cannot be empty"},
      {"a.b/c", "device name cannot contain '/' character"},
      {"a/b", "device name cannot contain '/' character"},
      {"a.b", "device name cannot contain '.' character"},
  };
  for (const auto& [name, reason] : cases) {
    auto r = validate_device_name(name);
    ASSERT_FALSE(r) << name;
    auto* e = r.error().get_if<SdkError::InvalidDeviceName>();
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->name, name);
    EXPECT_EQ(e->reason, reason) << name;
  }
  EXPECT_TRUE(validate_device_name("left_hand-1"));
}

TEST(ManagerOptions, AddressForms) {
  const std::pair<const char*, std::optional<std::uint16_t>> ports[] = {
      {"7447", 7447},          {"+7447", 7447},       {"07447", 7447},     {"65535", 65535},
      {"65536", std::nullopt}, {"", std::nullopt},    {"+", std::nullopt}, {"-1", std::nullopt},
      {"74 47", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& [text, port] : ports) EXPECT_EQ(parse_port(text), port) << text;

  const std::pair<const char*, bool> endpoints[] = {
      {"10.0.0.5:7447", true},   {"10.0.0.5:+7447", true},       {"10.0.0.5:07447", true},
      {"[::1]:7447", true},      {"192.168.1.100:50000", false}, {"7447", false},
      {"10.0.0.5:7447x", false},
  };
  for (const auto& [text, router] : endpoints) EXPECT_EQ(is_router_endpoint(text), router) << text;

  EXPECT_EQ(strip_usb_sn_prefix("usb:0483:2000:"), std::string_view(""));
  EXPECT_EQ(strip_usb_sn_prefix("usb:0483:2000:KVHJ01"), std::string_view("KVHJ01"));
  EXPECT_EQ(strip_usb_sn_prefix("usb:0483:2001:KVHJ01"), std::nullopt);
}

TEST(ManagerOptions, LeaseSetOnlyOnceChecksPass) {
  Rig rig;
  client::set_zenoh_lease_ms(3000);
  ConnectOptions bad;
  bad.auto_time_sync_interval_ms = 99;
  bad.heartbeat_interval_ms = 500;
  ASSERT_FALSE(rig.manager->connect(SnTarget{"X"}, "dev", bad));
  ConnectOptions good;
  good.heartbeat_interval_ms = 500;
  good.session_timeout_count = 7;
  ASSERT_FALSE(rig.manager->connect(SnTarget{"X"}, "a.b", good));
  EXPECT_EQ(client::zenoh_lease_ms(), 3000u);
  EXPECT_EQ(rig.discovery->scans.load(), 0);

  good.enable_bridge = false;
  ASSERT_FALSE(rig.manager->connect(SnTarget{"X"}, "dev", good));  // not found
  EXPECT_EQ(client::zenoh_lease_ms(), 3500u);
  client::set_zenoh_lease_ms(3000);
}

}  // namespace
}  // namespace kivo::sdk::testing
