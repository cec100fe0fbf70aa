// The hand half of the bridge on the simulated bus: opening, listing and the
// batched register functions, with their error texts.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/support.hpp"
#include "native/bridge.hpp"
#include "native/shim/shim.hpp"
#include "native/tests/bus_fixture.hpp"

namespace {

namespace bridge = kivo_hand_native::bridge;
using kivo::native::testing::BusTest;
using kivo::native::testing::indexes_of;
using kivo::native::testing::joint_reg;
using kivo::native::testing::text_of;
namespace sim = kivohandcpp::sim;
using namespace std::chrono_literals;

constexpr const char* kTimedOutOne =
    "usb_io: Operation timed out while waiting for completion";

class HandShimTest : public BusTest {
 protected:
  kivo_hand_native::HandHandlePtr open(sim::SimHand& hand) {
    kivo_hand_native::HandHandlePtr handle;
    EXPECT_EQ(text_of(bridge::hand_open("", handle)), "ok");
    EXPECT_TRUE(hand.claimed());
    hand.clear_requests();
    return handle;
  }
};

TEST_F(HandShimTest, OpenDecidesOnTheScanAndTheLibrarysText) {
  const std::string none = "usb_not_found: vid=0x0483 pid=0x2000 sn=None";
  struct Case {
    const char* name;
    std::function<void(sim::Bus&)> setup;
    std::string serial;
    std::string expected;  // "ok" or the error text
  };
  const std::vector<Case> cases = {
      {"any hand", [](sim::Bus& b) { b.add_hand({.usb_serial = "A"}); }, "", "ok"},
      {"no hand at all", [](sim::Bus&) {}, "", none},
      {"the serial asked for", [](sim::Bus& b) { b.add_hand({.usb_serial = "A"}); }, "A", "ok"},
      {"only with a trailing space", [](sim::Bus& b) { b.add_hand({.usb_serial = "A "}); }, "A",
       "usb_not_found: vid=0x0483 pid=0x2000 sn=Some(\"A\")"},
      {"only in other letters", [](sim::Bus& b) { b.add_hand({.usb_serial = "ab"}); }, "AB",
       "usb_not_found: vid=0x0483 pid=0x2000 sn=Some(\"AB\")"},
      {"serial unescaped", [](sim::Bus&) {}, "a\"b",
       "usb_not_found: vid=0x0483 pid=0x2000 sn=Some(\"a\"b\")"},
      {"held elsewhere, by serial",
       [](sim::Bus& b) { b.add_hand({.usb_serial = "H", .held_elsewhere = true}); }, "H",
       "usb_not_found: vid=0x0483 pid=0x2000 sn=Some(\"H\")"},
      {"held elsewhere, any hand",
       [](sim::Bus& b) { b.add_hand({.usb_serial = "H", .held_elsewhere = true}); }, "",
       "usb_busy"},
      {"library says busy", [](sim::Bus& b) { b.add_hand({.usb_serial = "A", .open_error = "is busy"}); },
       "", "usb_busy"},
      {"library says claimed",
       [](sim::Bus& b) { b.add_hand({.usb_serial = "A", .open_error = "interface claimed"}); }, "",
       "usb_busy"},
      {"capitalised Busy is no busy",
       [](sim::Bus& b) { b.add_hand({.usb_serial = "A", .open_error = "Busy"}); }, "",
       "init_failed: Busy"},
      {"BUSY is no busy", [](sim::Bus& b) { b.add_hand({.usb_serial = "A", .open_error = "BUSY"}); },
       "A", "init_failed: BUSY"},
      {"not found before busy",
       [](sim::Bus& b) { b.add_hand({.usb_serial = "A", .open_error = "busy: not found"}); }, "A",
       "usb_not_found: vid=0x0483 pid=0x2000 sn=Some(\"A\")"},
      {"any other failure",
       [](sim::Bus& b) { b.add_hand({.usb_serial = "A", .open_error = "handshake failed"}); }, "",
       "init_failed: handshake failed"},
      {"no USB context",
       [](sim::Bus& b) {
         b.add_hand({.usb_serial = "A"});
         b.set_usb_init_fails(true);
       },
       "A", "usb_not_found: vid=0x0483 pid=0x2000 sn=Some(\"A\")"},
      {"no device list",
       [](sim::Bus& b) {
         b.add_hand({.usb_serial = "A"});
         b.set_usb_list_fails(true);
       },
       "", none},
      {"a glove is no hand", [](sim::Bus& b) { b.add_glove({.serial = "A"}); }, "", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus().reset();
    c.setup(bus());
    kivo_hand_native::HandHandlePtr handle;
    EXPECT_EQ(text_of(bridge::hand_open(c.serial, handle)), c.expected);
    EXPECT_EQ(handle != nullptr, c.expected == "ok");
  }
}

TEST_F(HandShimTest, ListShowsEveryFirstHandInBusOrder) {
  bus().add_hand({.usb_serial = "A", .bus_number = 1, .device_address = 4});
  bus().add_glove({.serial = "G"});
  bus().add_hand({.usb_serial = "B", .bus_number = 3, .device_address = 7, .held_elsewhere = true});
  bus().add_hand({.usb_serial = "C", .descriptor_readable = false});
  bus().add_hand({.usb_serial = "D", .bus_number = 2, .device_address = 9, .serial_readable = false});

  kivo_hand_native::UsbDeviceInfoVecPtr list;
  ASSERT_EQ(text_of(bridge::hand_list(list)), "ok");
  struct Row {
    std::string serial;
    int bus, address;
  };
  std::vector<Row> rows;
  for (std::size_t i = 0; i < bridge::usb_device_count(*list); ++i) {
    const auto& r = bridge::usb_device_at(*list, i);
    EXPECT_EQ(bridge::vendor_id(r), 0x0483);
    EXPECT_EQ(bridge::product_id(r), 0x2000);
    rows.push_back({bridge::serial(r), bridge::bus_number(r), bridge::device_address(r)});
  }
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].serial, "A");
  EXPECT_EQ(rows[1].serial, "") << "held elsewhere: listed without its serial";
  EXPECT_EQ(rows[1].bus, 3);
  EXPECT_EQ(rows[1].address, 7);
  EXPECT_EQ(rows[2].serial, "");
  EXPECT_EQ(rows[2].address, 9);

  bus().set_usb_init_fails(true);
  ASSERT_EQ(text_of(bridge::hand_list(list)), "ok");
  EXPECT_EQ(bridge::usb_device_count(*list), 0u);
}

TEST_F(HandShimTest, LibusbScanRunsWithoutTheBus) {
  // This machine has no first hand; the scan over libusb must still come back
  // clean (empty), whether or not USB is reachable here.
  EXPECT_TRUE(kivo_hand_native::scan_usb(kivo_hand_native::libusb_ops(), 0x2000).empty());
  EXPECT_EQ(&kivo_hand_native::usb_ops(), kivohandcpp_usb_bus()) << "the stand-in offers its bus";
}

TEST_F(HandShimTest, ProductSerialFromSixRegisters) {
  auto hand = add_hand({.usb_serial = "A"});
  auto handle = open(hand);
  const auto set_bytes = [&](std::string bytes) {
    bytes.resize(24, '\0');
    for (int r = 0; r < 6; ++r) {
      sim::Buffer8 value{};
      std::memcpy(value.data(), bytes.data() + 4 * r, 4);
      value[4] = 0x7F;  // beyond the low four bytes: ignored
      hand.set_register(4 + r, value);
    }
  };
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string(24, '0'), ""},
      {"ABCDE", "ABCDE"},
      {"ABCDEFGHIJKLMNOPQRSTUVWX", "ABCDEFGHIJKLMNOPQRSTUVWX"},
      {"0000", ""},
      {std::string("\0ABC", 4), ""},
      {"00A", "00A"},
      {"K\xc3\xa9X", "K\xc3\xa9X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    set_bytes(c.bytes);
    std::string sn = "unset";
    ASSERT_EQ(text_of(bridge::hand_read_product_sn(*handle, sn)), "ok");
    EXPECT_EQ(sn, c.expected);
  }
  EXPECT_EQ(indexes_of(hand.requests()).size(), 6u * cases.size()) << "one batch of six reads";
  EXPECT_EQ(indexes_of(hand.requests()).front(), 4);

  set_bytes("AB\xff");
  std::string sn = "unset";
  EXPECT_EQ(text_of(bridge::hand_read_product_sn(*handle, sn)),
            "usb_io: text is not valid UTF-8");
  EXPECT_EQ(sn, "unset");
}

TEST_F(HandShimTest, SingleRegisterReadsTakeTheirLowBytes) {
  auto hand = add_hand({.usb_serial = "A"});
  hand.set_register(12, sim::to_buffer(24.5f));
  hand.set_register(11, sim::to_buffer(36.25f));
  hand.set_register(0, sim::to_buffer(std::uint16_t{0x0102}));  // a 2 in the low byte
  hand.set_register(1, sim::to_buffer(std::uint64_t{0xAA01020304}));
  auto handle = open(hand);
  float voltage = 0, temperature = 0;
  std::uint8_t side = 0;
  std::uint32_t firmware = 0;
  EXPECT_EQ(text_of(bridge::hand_read_input_voltage(*handle, voltage)), "ok");
  EXPECT_EQ(text_of(bridge::hand_read_temperature(*handle, temperature)), "ok");
  EXPECT_EQ(text_of(bridge::hand_read_handedness(*handle, side)), "ok");
  EXPECT_EQ(text_of(bridge::hand_read_firmware_version(*handle, firmware)), "ok");
  EXPECT_EQ(voltage, 24.5f);
  EXPECT_EQ(temperature, 36.25f);
  EXPECT_EQ(side, 2) << "no register value is validated";
  EXPECT_EQ(firmware, 0x01020304u);
  EXPECT_EQ(indexes_of(hand.requests()), (std::vector<std::int32_t>{12, 11, 0, 1}));
}

TEST_F(HandShimTest, JointReadIsOneBatchInGridOrder) {
  auto hand = add_hand({.usb_serial = "A"});
  auto handle = open(hand);
  // The hand answers nothing until all 20 reads are in flight: a read that
  // waited for its answer before the next was issued would stall the batch
  // until the releaser gives up.
  hand.hold_answers();
  bool all_in_flight = false;
  std::thread releaser([&] {
    all_in_flight = kivo::testing::eventually([&] { return hand.max_outstanding() == 20; });
    hand.release_answers();
  });
  kivo_hand_native::JointArray state{};
  const auto text = text_of(bridge::hand_read_joint_state(*handle, state));
  releaser.join();
  EXPECT_TRUE(all_in_flight) << "all 20 reads in flight before the one wait";
  ASSERT_EQ(text, "ok");
  EXPECT_EQ(hand.max_outstanding(), 20u);
  std::vector<std::int32_t> expected;
  for (int k = 0; k < 20; ++k) expected.push_back(joint_reg(k, 12));
  EXPECT_EQ(indexes_of(hand.requests()), expected);
  EXPECT_DOUBLE_EQ(state[1][0], 0.04) << "value 4 is finger 1, joint 0";
  EXPECT_DOUBLE_EQ(state[4][3], 0.19);
}

TEST_F(HandShimTest, TimedOutRequestsGiveTheirCountInTheText) {
  auto hand = add_hand({.usb_serial = "A"});
  auto handle = open(hand);
  kivo_hand_native::JointArray state{};
  state[0][0] = 42;

  hand.set_register_mode(joint_reg(7, 12), sim::RegisterMode::NoAnswer);
  EXPECT_EQ(text_of(bridge::hand_read_joint_state(*handle, state)), kTimedOutOne);
  EXPECT_EQ(state[0][0], 42) << "no output on failure";

  for (int k = 0; k < 20; ++k) hand.set_register_mode(joint_reg(k, 12), sim::RegisterMode::Fail);
  EXPECT_EQ(text_of(bridge::hand_read_joint_state(*handle, state)),
            "usb_io: 20 operations timed out while waiting for completion");

  hand.set_register_mode(15, sim::RegisterMode::Fail);
  hand.set_register_mode(joint_reg(3, 11), sim::RegisterMode::Fail);
  EXPECT_EQ(text_of(bridge::hand_set_enabled(*handle, true)), kTimedOutOne);
}

TEST_F(HandShimTest, DiagnosticsStopAtTheFirstFailedBatch) {
  auto hand = add_hand({.usb_serial = "A"});
  for (int k = 0; k < 20; ++k) {
    hand.set_register(joint_reg(k, 7), sim::to_buffer(24.0f + static_cast<float>(k)));
    hand.set_register(joint_reg(k, 8), sim::to_buffer(30.0f));
    hand.set_register(joint_reg(k, 10), sim::to_buffer(std::uint32_t(k * 3)));
  }
  auto handle = open(hand);
  std::array<float, 20> voltage{}, temperature{};
  std::array<std::uint32_t, 20> codes{};
  ASSERT_EQ(text_of(bridge::hand_read_diagnostics(*handle, voltage, temperature, codes)), "ok");
  EXPECT_EQ(voltage[19], 43.0f);
  EXPECT_EQ(temperature[0], 30.0f);
  EXPECT_EQ(codes[5], 15u);
  EXPECT_EQ(hand.requests().size(), 60u) << "three batches";

  hand.clear_requests();
  hand.set_register_mode(joint_reg(0, 7), sim::RegisterMode::Fail);
  EXPECT_EQ(text_of(bridge::hand_read_diagnostics(*handle, voltage, temperature, codes)),
            kTimedOutOne);
  std::vector<std::int32_t> first_batch;
  for (int k = 0; k < 20; ++k) first_batch.push_back(joint_reg(k, 7));
  EXPECT_EQ(indexes_of(hand.requests()), first_batch) << "no temperature or code batch";
}

TEST_F(HandShimTest, JointWritesAndReadsReachEveryJoint) {
  auto hand = add_hand({.usb_serial = "A"}, 0);
  for (int k = 0; k < 20; ++k) {
    hand.set_register(joint_reg(k, 14), sim::to_buffer(1.0 + k));
    hand.set_register(joint_reg(k, 15), sim::to_buffer(-1.0 - k));
  }
  auto handle = open(hand);
  struct WriteCase {
    const char* name;
    std::function<kivo_hand_native::BridgeOutcome()> call;
    int offset;
    sim::Buffer8 value;
  };
  const std::vector<WriteCase> cases = {
      {"enable", [&] { return bridge::hand_set_enabled(*handle, true); }, 11,
       sim::to_buffer(std::uint8_t{1})},
      {"disable", [&] { return bridge::hand_set_enabled(*handle, false); }, 11,
       sim::to_buffer(std::uint8_t{0})},
      {"clear faults", [&] { return bridge::hand_clear_faults(*handle); }, 9,
       sim::to_buffer(std::uint8_t{1})},
      {"effort limits", [&] { return bridge::hand_set_effort_limits(*handle, 1.25); }, 6,
       sim::to_buffer(1.25)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hand.clear_requests();
    ASSERT_EQ(text_of(c.call()), "ok");
    std::vector<sim::Request> expected;
    for (int k = 0; k < 20; ++k) {
      expected.push_back({sim::Request::Op::Write, joint_reg(k, c.offset), c.value});
    }
    EXPECT_EQ(hand.requests(), expected);
  }
  std::array<double, 20> limits{}, upper{}, lower{};
  ASSERT_EQ(text_of(bridge::hand_read_effort_limits(*handle, limits)), "ok");
  EXPECT_EQ(limits[19], 1.25);
  ASSERT_EQ(text_of(bridge::hand_read_soft_limits(*handle, upper, lower)), "ok");
  EXPECT_EQ(upper[4], 5.0);
  EXPECT_EQ(lower[19], -20.0);
}

}  // namespace
