// Native connect and scan of first hands on the simulated bus, through a
// manager with the real native port.
#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sdk/families/hand/tests/hand_fixture.hpp"
#include "sdk/manager/client_port.hpp"
#include "sdk/manager/tests/manager_probe.hpp"
#include "sdk/manager/native_hands.hpp"
#include "sdk/manager/telemetry_seam.hpp"
#include "zenoh/tests/netns.hpp"

namespace kivo::sdk::manager {
namespace {

using families::hand::testing::HandTest;
using families::hand::testing::text_of;
namespace sim = kivohandcpp::sim;

// One telemetry event, copied out of the observer call so a test can check it after the connect
// has returned.
struct Captured {
  std::string event;
  nlohmann::ordered_json properties;
};

// Records the telemetry events sent while a test runs. The observer is installed after the base
// set-up and removed before the base teardown, so neither of these adds to `events_`.
class NativeConnectTest : public HandTest {
 protected:
  void SetUp() override {
    HandTest::SetUp();
    // Setting an observer hands back the one it replaces, which is kept for `TearDown`. The lambda
    // holds `this`, so it must not stay installed once the fixture is gone.
    previous_ = set_telemetry_observer([this](std::string_view event, const nlohmann::ordered_json& p) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), p});
    });
  }
  void TearDown() override {
    set_telemetry_observer(std::move(previous_));
    HandTest::TearDown();
  }
  // Returns a copy made under the lock, so callers can index it or keep references into their own
  // copy while further events arrive.
  std::vector<Captured> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  TelemetryObserver previous_;
  std::mutex mutex_;
  std::vector<Captured> events_;
};

/// SHA-256 of the serials used here, computed outside this code base.
std::string digest_of(const std::string& serial) {
  // `at` throws for a serial that is not listed, so a new table case that connects successfully
  // under another serial needs its digest added here.
  static const std::map<std::string, std::string> digests = {
      {"KH0001", "4a54841a9bee144a07b51536195a76dfe594b80dd21c21e53e15dbd60533df9e"},
      {"hand", "1b001706a418bdfca35361355c643b7918572b8f9b7503f3043a6e23b45dce52"},
      {"B-PRODUCT", "72681d16d0dce8b0e31fd1f1ec5f9ccbe43b222d9dd96a3cf2d5ec4b4fbc3035"},
  };
  return digests.at(serial);
}

// What a connect should give. With `error` set, the other fields are not looked at; with it empty,
// all of them are compared.
struct Outcome {
  std::string error{};  // empty on success
  std::string serial{};
  std::string address{};
  std::string handedness{};
  bool tactile = false;
};

// Runs each case against a freshly reset bus under the same alias, "hand". A case expecting an
// error must leave no device and no event behind; one expecting success must send exactly one
// event and is disconnected before the next case starts.
TEST_F(NativeConnectTest, ConnectTable) {
  struct Case {
    const char* what;
    std::function<void()> bus_setup;
    NativeTarget target;
    Outcome expected;
    // Each text is searched for on its own, so one message can be given as the pieces around a
    // variable part. An empty list checks nothing about the log.
    std::vector<std::string> log;  // texts the manager must have logged
  };
  // In these cases the fourth character of a glove serial gives its side: J pairs with side
  // register 1 (left), K belongs to register 0 (right). So the left hand skips GLVK-0001, though
  // it was added first, and takes GLVJ-0002.
  const std::vector<Case> cases = {
      {"left hand pairs a J glove",
       [] {
         add_first_hand({.usb_serial = "KH-1"}, 1);
         bus().add_glove({.serial = "GLVK-0001"});
         bus().add_glove({.serial = "GLVJ-0002"});
       },
       {"KH-1", true},
       {"", "KH0001", "usb:0483:2000:KH-1", "left", true},
       {"tactile glove paired (handedness left, sn GLVJ-0002)"}},
      {"side register 2", [] { add_first_hand({.usb_serial = "KH-1"}, 2); },
       {"KH-1", true}, {"Internal error: invalid handedness from device: 2"}, {}},
      {"unreadable side",
       [] { add_first_hand({.usb_serial = "KH-1"}).set_register_mode(0, sim::RegisterMode::Fail); },
       {"KH-1", true}, {"Internal error: handedness read: USB I/O error: "}, {}},
      {"no hand", [] {}, {"KH-9", true},
       {"Internal error: hand open: USB device not found (vid=0483, pid=2000, sn=Some(\"KH-9\"))"},
       {}},
      {"any hand, no product serial",
       [] { add_first_hand({.usb_serial = "KH-1"}, 0, ""); },
       {std::nullopt, true},
       {"", "hand", "usb:0483:2000:hand", "right", false},
       {"no tactile glove matching handedness right on bus — hand will register without tactile"}},
      {"requested serial A, product serial B",
       [] { add_first_hand({.usb_serial = "A-USB"}, 0, "B-PRODUCT"); },
       {"A-USB", true},
       {"", "B-PRODUCT", "usb:0483:2000:A-USB", "right", false},
       {}},
      {"without tactile no glove is touched",
       [] {
         add_first_hand({.usb_serial = "KH-1"});
         bus().add_glove({.serial = "GLVK-0001"}).inject(sim::GloveOp::Construct,
                                                         {.kind = sim::Fault::Kind::Runtime});
       },
       {"KH-1", false},
       {"", "KH0001", "usb:0483:2000:KH-1", "right", false},
       {}},
      {"the first glove of the side fails to open; the second is not tried",
       [] {
         add_first_hand({.usb_serial = "KH-1"});
         bus().add_glove({.serial = "GLVK-0001"}).inject(sim::GloveOp::Connect,
                                                         {.kind = sim::Fault::Kind::ConnectionLost});
         // This glove has no fault and fits the same side, so trying it would attach tactile and
         // break the expected `false`.
         bus().add_glove({.serial = "GLVK-0002"});
       },
       {"KH-1", true},
       {"", "KH0001", "usb:0483:2000:KH-1", "right", false},
       {"tactile open failed for GLVK-0001: ", " — hand will register without tactile"}},
      {"a three-character glove serial is never paired",
       [] {
         add_first_hand({.usb_serial = "KH-1"});
         // The serial ends in K but has no fourth character, so it must count as no match rather
         // than as a right glove.
         bus().add_glove({.serial = "GLK"});
       },
       {"KH-1", true},
       {"", "KH0001", "usb:0483:2000:KH-1", "right", false},
       {"no tactile glove matching handedness right on bus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Hands left from an earlier case would otherwise still be on the bus, and the case without a
    // requested serial accepts any hand.
    bus().reset();
    c.bus_setup();
    kivo::log::ScopedCapture capture;
    // Events pile up over the whole loop, so each case compares against the count taken just
    // before its own connect.
    const auto before = events().size();
    auto device = manager_->connect(c.target, "hand");
    if (!c.expected.error.empty()) {
      ASSERT_FALSE(device.has_value());
      // Only the start is compared, since the unreadable-side case ends in error text that the
      // table leaves open.
      EXPECT_TRUE(device.error().message().starts_with(c.expected.error)) << device.error().message();
      EXPECT_FALSE(manager_->device("hand").has_value());
      EXPECT_EQ(events().size(), before);
      continue;
    }
    ASSERT_TRUE(device.has_value()) << text_of(device);
    EXPECT_EQ(device->sn(), c.expected.serial);
    const auto& entry = device->client();
    EXPECT_EQ(entry->target().address, c.expected.address);
    EXPECT_EQ(entry->target().transport_type, TransportType::Usb);
    const auto captured = events();
    ASSERT_EQ(captured.size(), before + 1);
    const auto& props = captured.back().properties;
    EXPECT_EQ(captured.back().event, "sdk.device.connected");
    EXPECT_EQ(props["handedness"], c.expected.handedness);
    EXPECT_EQ(props["tactile_attached"], c.expected.tactile);
    // The digest is of the serial the device reports, not the one in its address: for A-USB with
    // product serial B-PRODUCT, it is that of B-PRODUCT.
    EXPECT_EQ(props["device_hash"], digest_of(c.expected.serial));
    for (const auto& line : c.log) {
      EXPECT_FALSE(capture.find(line, "kivo_sdk::manager").empty()) << line;
    }
    // Frees the alias; a later case connecting as "hand" would be refused while it is in use.
    ASSERT_TRUE(manager_->disconnect("hand").has_value());
  }
}

TEST_F(NativeConnectTest, TheConnectedHand) {
  add_first_hand();
  auto device = connected(/*with_tactile=*/false);
  EXPECT_EQ(Device::device_kind_code(*device.client()), 3);
  const auto resources = device.client()->resource_list();
  // An assert rather than an expect, because the loop below indexes all 13 entries.
  ASSERT_EQ(resources.size(), 13U);
  // Path and access value in table order. The tactile entries are expected even though this hand
  // is connected without tactile.
  const std::vector<std::pair<std::string, std::uint8_t>> expected = {
      {"input_voltage", 1},  {"temperature", 1},        {"handedness", 1},
      {"firmware_version", 1}, {"product_sn", 1},       {"joint/states", 5},
      {"joint/target_position", 2}, {"joint_command", 10}, {"tactile/status", 5},
      {"tactile/pressure_frame", 5}, {"tactile/device_info", 1}, {"tactile/handedness", 1},
      {"tactile/diagnostics", 1}};
  const auto& entry = device.client();
  const auto table = entry->resource_list();
  for (std::size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(table[i].path, expected[i].first);
    EXPECT_EQ(table[i].access, expected[i].second) << table[i].path;
    // Ids count from 1 in table order: `input_voltage` is 1 and `tactile/diagnostics` is 13.
    EXPECT_EQ(table[i].resource_id, i + 1);
    EXPECT_EQ(table[i].payload_format, 0);
    EXPECT_EQ(table[i].default_priority, 2);
  }
  // Indexes count from 0, so 5 is `joint/states`, 9 is `tactile/pressure_frame` and 4 is
  // `product_sn`.
  EXPECT_EQ(table[5].schema_type_id, 0x0211);
  EXPECT_EQ(table[9].schema_type_id, 0x0220);
  EXPECT_EQ(table[4].schema_type_id, 12);

  // The properties in insertion order, and the digest of the chosen serial.
  const auto props = events().back().properties;
  // `ordered_json` keeps insertion order, whereas plain `json` would sort the keys and put
  // `device_hash` first.
  std::vector<std::string> keys;
  for (const auto& [key, value] : props.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"device_type", "handedness", "tactile_attached",
                                            "device_hash"}));
  EXPECT_EQ(props.dump(),
            R"({"device_type":3,"handedness":"right","tactile_attached":false,)"
            R"("device_hash":"4a54841a9bee144a07b51536195a76dfe594b80dd21c21e53e15dbd60533df9e"})");

  testing::ManagerProbe probe(*manager_);
  EXPECT_TRUE(probe.bridge_names().empty()) << "no post-connect start-up";
  EXPECT_TRUE(probe.node_token_names().empty());
  EXPECT_TRUE(probe.watcher_names().empty());
  EXPECT_EQ(probe.device_names(), std::vector<std::string>{"hand"});
}

// The alias is held by KH-2 when KH-1 is connected under it. The refusal must release KH-1 and
// send no event.
TEST_F(NativeConnectTest, AFailedConnectLeavesTheHandFree) {
  auto hand = add_first_hand();
  bus().add_hand({.usb_serial = "KH-2"});
  auto first = connect("KH-2", false, "hand");
  ASSERT_TRUE(first.has_value()) << text_of(first);
  const auto events_before = events().size();

  auto refused = connect("KH-1", true, "hand");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Internal error: Protocol error: Alias 'hand' already in use by a connected device");
  EXPECT_FALSE(hand.claimed()) << "the hand it opened is closed again";
  EXPECT_EQ(events().size(), events_before);

  // Connecting the same hand under a free alias shows that the refused attempt left nothing
  // holding it.
  auto again = connect("KH-1", true, "other");
  EXPECT_TRUE(again.has_value()) << text_of(again);
}

// A connect by serial number and the aggregate scan broadcast: each test in a network
// namespace of its own.
TEST_F(NativeConnectTest, ConnectByAddressAndSerialReachTheNativeHand) {
  KZ_IN_NETNS();
  add_first_hand();
  auto by_address = manager_->connect(AddressTarget{"usb:0483:2000:KH-1"}, "hand");
  ASSERT_TRUE(by_address.has_value()) << text_of(by_address);
  EXPECT_EQ(by_address->sn(), "KH0001");
  // Both the hand and the alias must be free before the same hand is connected again by serial.
  ASSERT_TRUE(manager_->disconnect("hand").has_value());
  // The serial asked for is the USB one, KH-1, although the device reports its product serial
  // KH0001 once connected.
  auto by_serial = manager_->connect(SnTarget{"KH-1"}, "hand");
  ASSERT_TRUE(by_serial.has_value()) << text_of(by_serial);
}

TEST_F(NativeConnectTest, ScanTable) {
  KZ_IN_NETNS();
  EXPECT_EQ(scan_cpp_native().value(), std::vector<DiscoveredDevice>{}) << "none is no error";

  // Bus and address numbers are padded to three digits, so 3 and 7 become "usb:bus=003 addr=007".
  // XYZ is added first to show that the list keeps the order of adding, not that of serial or bus
  // number.
  bus().add_hand({.usb_serial = "XYZ", .bus_number = 3, .device_address = 7});
  bus().add_hand({.usb_serial = "ABC", .bus_number = 1, .device_address = 12});
  const auto listed = scan_cpp_native();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<DiscoveredDevice>{
                         {"XYZ", "", "usb:0483:2000:XYZ", "usb:bus=003 addr=007", std::nullopt,
                          std::nullopt, 3, TransportType::Usb},
                         {"ABC", "", "usb:0483:2000:ABC", "usb:bus=001 addr=012", std::nullopt,
                          std::nullopt, 3, TransportType::Usb}}));
  const auto all = manager_->scan();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->back().address, "usb:0483:2000:ABC") << "the aggregate scan lists them last";
}

}  // namespace
}  // namespace kivo::sdk::manager
