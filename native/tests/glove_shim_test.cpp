// The glove half of the bridge on the simulated bus: opening, listing, reads,
// streaming into the intake, and the translation of the library's exceptions.
#include <functional>

#include <gtest/gtest.h>

#include "base/testing/support.hpp"
#include "native/bridge.hpp"
#include "native/intake.hpp"
#include "native/tests/bus_fixture.hpp"

namespace {

namespace bridge = kivo_hand_native::bridge;
using kivo::native::testing::BusTest;
using kivo::native::testing::text_of;
namespace sim = kivohandcpp::sim;
using Kind = sim::Fault::Kind;

class GloveShimTest : public BusTest {
 protected:
  kivo_hand_native::GloveHandlePtr open(const std::string& serial) {
    kivo_hand_native::GloveHandlePtr handle;
    EXPECT_EQ(text_of(bridge::glove_open(serial, handle)), "ok");
    return handle;
  }
};

TEST_F(GloveShimTest, OpenTurnsTheLibrarysReportsIntoWords) {
  struct Case {
    const char* name;
    std::function<void(sim::Bus&)> setup;
    std::string serial;
    std::string expected;
  };
  const auto several = [](std::string message) {
    return [message](sim::Bus& b) {
      b.add_glove({.serial = "A1"});
      b.add_glove({.serial = "B2"});
      b.set_several_match_message(message);
    };
  };
  const auto connect_fault = [](Kind kind, std::string message) {
    return [kind, message](sim::Bus& b) {
      b.add_glove({.serial = "G"}).inject(sim::GloveOp::Connect, {.kind = kind, .message = message});
    };
  };
  const std::vector<Case> cases = {
      {"any glove", [](sim::Bus& b) { b.add_glove({.serial = "G"}); }, "", "ok"},
      {"by serial", [](sim::Bus& b) { b.add_glove({.serial = "G"}); }, "G", "ok"},
      {"none", [](sim::Bus&) {}, "", "usb_not_found: vid=0x0483 pid=0x4B00 sn=None"},
      {"not this serial", [](sim::Bus& b) { b.add_glove({.serial = "G"}); }, "ABC",
       "usb_not_found: vid=0x0483 pid=0x4B00 sn=Some(\"ABC\")"},
      {"several, the library's own list", several(""), "",
       "tactile_multiple_devices: A1, B2"},
      {"several, any case, line feed", several("Several gloves; SERIAL needed: A1, B2 ,\nC3"), "",
       "tactile_multiple_devices: A1, B2, C3"},
      {"several, empty pieces dropped", several("serial?: , A1,,\t"), "",
       "tactile_multiple_devices: A1"},
      {"several, no colon", several("  bad serial , retry,A1"), "",
       "tactile_multiple_devices: bad serial, retry, A1"},
      {"serial without comma or line feed", connect_fault(Kind::Runtime, "serial mismatch"), "",
       "usb_io: serial mismatch"},
      {"a glove exception on connect", connect_fault(Kind::ConnectionLost, "gone"), "",
       "usb_io: gone"},
      {"out of memory passes unchanged", connect_fault(Kind::OutOfMemory, ""), "",
       "std::bad_alloc"},
      {"constructor failure",
       [](sim::Bus& b) {
         b.add_glove({.serial = "G"}).inject(sim::GloveOp::Construct,
                                             {.kind = Kind::Runtime, .message = "no driver"});
       },
       "G", "usb_io: no driver"},
      {"held elsewhere",
       [](sim::Bus& b) { b.add_glove({.serial = "G", .held_elsewhere = true}); }, "G",
       "usb_io: tactile glove busy: claimed by another process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus().reset();
    c.setup(bus());
    kivo_hand_native::GloveHandlePtr handle;
    EXPECT_EQ(text_of(bridge::glove_open(c.serial, handle)), c.expected);
    EXPECT_EQ(handle != nullptr, c.expected == "ok");
  }
}

TEST_F(GloveShimTest, ExceptionsOfEveryOperationBecomeWords) {
  auto glove = bus().add_glove({.serial = "G"});
  auto handle = open("G");
  struct Case {
    sim::Fault fault;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{.kind = Kind::ConnectionLost}, "tactile_connection_lost"},
      {{.kind = Kind::NotConnected}, "tactile_connection_lost"},
      {{.kind = Kind::ResponseTimeout}, "tactile_frame_timeout"},
      {{.kind = Kind::DisconnectedDuringRequest}, "tactile_connection_lost"},
      {{.kind = Kind::Status, .status = 0x00}, "tactile_bad_status: Ok"},
      {{.kind = Kind::Status, .status = 0x11}, "tactile_bad_status: BadCrc"},
      {{.kind = Kind::Status, .status = 0x13}, "tactile_bad_status: BadPayload"},
      {{.kind = Kind::Status, .status = 0x05}, "tactile_bad_status: "},
      {{.kind = Kind::Logic, .message = "bad request"}, "invalid_arg: bad request"},
      {{.kind = Kind::Runtime, .message = "pipe broke"}, "usb_io: pipe broke"},
      {{.kind = Kind::OutOfMemory}, "usb_io: std::bad_alloc"},
  };
  struct Op {
    sim::GloveOp op;
    std::function<kivo_hand_native::BridgeOutcome()> call;
  };
  std::string serial;
  std::array<std::uint8_t, 4> hw{}, fw{};
  std::uint8_t side = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  const std::vector<Op> ops = {
      {sim::GloveOp::GetHandedness, [&] { return bridge::glove_get_handedness(*handle, side); }},
      {sim::GloveOp::GetDeviceInfo,
       [&] { return bridge::glove_get_device_info(*handle, serial, hw, fw); }},
      {sim::GloveOp::GetDiagnostics,
       [&] { return bridge::glove_get_diagnostics(*handle, u32, u64, u32, u32, u32); }},
      {sim::GloveOp::StartStreaming, [&] { return bridge::glove_start_streaming(*handle, 0); }},
      {sim::GloveOp::StopStreaming, [&] { return bridge::glove_stop_streaming(*handle); }},
  };
  for (const auto& op : ops) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.expected);
      glove.inject(op.op, c.fault);
      EXPECT_EQ(text_of(op.call()), c.expected);
    }
    glove.inject(op.op, {});
  }
  EXPECT_FALSE(glove.streaming()) << "a failed start leaves the glove open and quiet";
  EXPECT_EQ(text_of(bridge::glove_get_handedness(*handle, side)), "ok");
}

TEST_F(GloveShimTest, ReadsCopyWhatTheLibraryReports) {
  bus().add_glove({.serial = "G",
                   .handedness = 1,
                   .info_serial = "TGK-0042",
                   .hw_revision = {1, 2, 3, 4},
                   .fw_version = {5, 6, 7, 8},
                   .diagnostics = {.uptime_ms = 7,
                                   .frame_count = 4294967295u,
                                   .crc_err_count = 2,
                                   .dropout_count = 3,
                                   .usb_reset_count = 65535}});
  auto handle = open("G");
  std::string serial = "unchanged";
  std::array<std::uint8_t, 3> short_buffer{};
  std::array<std::uint8_t, 4> hw{}, fw{};
  EXPECT_EQ(text_of(bridge::glove_get_device_info(*handle, serial, short_buffer, fw)),
            "invalid_arg: glove_get_device_info expects 4-byte revision buffers");
  EXPECT_EQ(serial, "unchanged");
  ASSERT_EQ(text_of(bridge::glove_get_device_info(*handle, serial, hw, fw)), "ok");
  EXPECT_EQ(serial, "TGK-0042");
  EXPECT_EQ(hw, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(fw, (std::array<std::uint8_t, 4>{5, 6, 7, 8}));

  std::uint8_t side = 9;
  ASSERT_EQ(text_of(bridge::glove_get_handedness(*handle, side)), "ok");
  EXPECT_EQ(side, 1);

  std::uint32_t uptime = 0, crc = 0, dropout = 0, resets = 0;
  std::uint64_t frames = 0;
  ASSERT_EQ(text_of(bridge::glove_get_diagnostics(*handle, uptime, frames, crc, dropout, resets)),
            "ok");
  EXPECT_EQ(frames, 4294967295u);
  EXPECT_EQ(resets, 65535u);
  EXPECT_EQ(uptime, 7u);
  EXPECT_EQ(crc, 2u);
  EXPECT_EQ(dropout, 3u);
}

TEST_F(GloveShimTest, DeviceInfoSerialMustBeUtf8) {
  bus().add_glove({.serial = "G", .info_serial = "TG\xc0\x80"});
  auto handle = open("G");
  std::string serial = "unchanged";
  std::array<std::uint8_t, 4> hw{}, fw{};
  EXPECT_EQ(text_of(bridge::glove_get_device_info(*handle, serial, hw, fw)),
            "invalid_arg: text is not valid UTF-8");
  EXPECT_EQ(serial, "unchanged");
}

TEST_F(GloveShimTest, ListShowsGlovesOnly) {
  bus().add_glove({.serial = "TGJ1"});
  bus().add_hand({.usb_serial = "HAND"});
  bus().add_glove({.serial = "TGK2", .held_elsewhere = true});
  kivo_hand_native::TactileInfoVecPtr list;
  ASSERT_EQ(text_of(bridge::glove_list(list)), "ok");
  std::vector<std::string> serials;
  for (std::size_t i = 0; i < bridge::tactile_info_count(*list); ++i) {
    serials.push_back(bridge::tactile_info_serial(bridge::tactile_info_at(*list, i)));
  }
  EXPECT_EQ(serials, (std::vector<std::string>{"TGJ1", ""}));

  bus().set_usb_init_fails(true);
  ASSERT_EQ(text_of(bridge::glove_list(list)), "ok");
  EXPECT_EQ(bridge::tactile_info_count(*list), 0u);
}

TEST_F(GloveShimTest, FramesReachTheIntakeAsDelivered) {
  auto glove = bus().add_glove({.serial = "G", .handedness = 1, .frame_rate_hz = 2000,
                                .first_sequence = 65534});
  auto handle = open("G");
  kivo::native::TactileIntake intake;
  const auto context = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&intake));
  ASSERT_EQ(text_of(bridge::glove_start_streaming(*handle, context)), "ok");
  ASSERT_TRUE(kivo::testing::eventually([&] { return glove.frames_sent() >= 3; }));
  ASSERT_EQ(text_of(bridge::glove_stop_streaming(*handle)), "ok");
  const auto first = intake.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->handedness, 1);
  // The stand-in fills cell (r, c) with 0.01 x (32r + c) plus the sequence's low bits.
  EXPECT_FLOAT_EQ(first->pressure[23][31] - first->pressure[0][0], 0.01f * 767);
  std::vector<std::uint32_t> sequences{first->sequence};
  while (auto f = intake.try_recv()) sequences.push_back(f->sequence);
  ASSERT_GE(sequences.size(), 2u);
  EXPECT_LE(sequences.size(), kivo::native::TactileIntake::kCapacity);
  for (std::size_t i = 1; i < sequences.size(); ++i) {
    EXPECT_EQ(sequences[i], (sequences[i - 1] + 1) % 65536) << "the newest frames, in order";
  }
}

}  // namespace
