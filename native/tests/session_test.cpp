// Hand and glove sessions on the simulated bus.
#include "native/session.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "base/testing/support.hpp"
#include "native/tests/bus_fixture.hpp"

namespace {

using kivo::native::GloveSession;
using kivo::native::HandSession;
using kivo::native::JointGrid;
using kivo::native::JointTargetSink;
using kivo::native::NativeError;
using kivo::native::Result;
using kivo::native::testing::BusTest;
namespace sim = kivohandcpp::sim;
using Kind = sim::Fault::Kind;

class RecordingSink final : public JointTargetSink {
 public:
  Result<void> set_target_position(const JointGrid& targets) override {
    received.push_back(targets);
    return {};
  }
  void detach() override { detached = true; }
  std::vector<JointGrid> received;
  bool detached = false;
};

class SessionTest : public BusTest {};

// Only whether a result failed, and how.
template <class T>
Result<void> status(Result<T> result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

TEST_F(SessionTest, ListsFollowTheBus) {
  EXPECT_EQ(kivo::native::list_devices().value(), std::vector<kivo::native::UsbDeviceInfo>{});
  bus().add_hand({.usb_serial = "B", .bus_number = 3, .device_address = 7});
  bus().add_glove({.serial = "TGJ1"});
  bus().add_hand({.usb_serial = "A", .bus_number = 1, .device_address = 12});
  const auto hands = kivo::native::list_devices();
  ASSERT_TRUE(hands.has_value());
  EXPECT_EQ(*hands, (std::vector<kivo::native::UsbDeviceInfo>{{"B", 0x0483, 0x2000, 3, 7},
                                                             {"A", 0x0483, 0x2000, 1, 12}}));
  EXPECT_EQ(kivo::native::list_gloves().value(), std::vector<std::string>{"TGJ1"});
}

TEST_F(SessionTest, OpenFailuresAreParsed) {
  const auto hand = HandSession::open("KH-9");
  ASSERT_FALSE(hand.has_value());
  EXPECT_EQ(hand.error(), NativeError::usb_not_found(0x0483, 0x2000, "KH-9"));
  const auto glove = GloveSession::open("");
  ASSERT_FALSE(glove.has_value());
  EXPECT_EQ(glove.error().message(), "USB device not found (vid=0483, pid=4b00, sn=None)");
}

TEST_F(SessionTest, ClosedSessionsMakeNoBridgedCall) {
  auto hand = add_hand({.usb_serial = "H"});
  auto glove = bus().add_glove({.serial = "G"});
  auto hand_session = HandSession::open("H").value();
  auto glove_session = GloveSession::open("G").value();
  ASSERT_TRUE(hand_session->lock()->close().has_value());
  EXPECT_FALSE(hand.claimed()) << "close releases the device";
  ASSERT_TRUE(glove_session->lock()->close().has_value());
  EXPECT_FALSE(glove.connected());
  EXPECT_TRUE(hand_session->lock()->close().has_value()) << "a second close succeeds";
  EXPECT_TRUE(glove_session->lock()->close().has_value());
  hand.clear_requests();

  auto h = hand_session->lock();
  auto g = glove_session->lock();
  const std::vector<std::pair<const char*, std::function<Result<void>()>>> ops = {
      {"handedness", [&] { return status(h->read_handedness()); }},
      {"product sn", [&] { return status(h->read_product_sn()); }},
      {"voltage", [&] { return status(h->read_input_voltage()); }},
      {"temperature", [&] { return status(h->read_temperature()); }},
      {"firmware", [&] { return status(h->read_firmware_version()); }},
      {"joint state", [&] { return status(h->read_joint_state()); }},
      {"effort limits", [&] { return status(h->read_effort_limits()); }},
      {"diagnostics", [&] { return status(h->read_diagnostics()); }},
      {"soft limits", [&] { return status(h->read_soft_limits()); }},
      {"enable", [&] { return h->set_enabled(true); }},
      {"clear faults", [&] { return h->clear_faults(); }},
      {"effort limit", [&] { return h->set_effort_limits(1.0); }},
      {"targets", [&] { return h->set_target_position(JointGrid{}); }},
      {"controller", [&] { return status(h->create_controller(true, 10.0)); }},
      {"glove info", [&] { return status(g->read_device_info()); }},
      {"glove side", [&] { return status(g->read_handedness()); }},
      {"glove diagnostics", [&] { return status(g->read_diagnostics()); }},
      {"glove stream", [&] { return g->start_streaming(); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    const auto result = op();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), NativeError::session_closed());
  }
  EXPECT_TRUE(hand.requests().empty());
  EXPECT_TRUE(hand.target_writes().empty());
}

// A controller the program still holds never keeps the hand claimed: close
// detaches it and releases the hand, and the same hand opens again.
TEST_F(SessionTest, CloseDetachesAControllerHeldElsewhere) {
  auto hand = add_hand({.usb_serial = "H"});
  auto session = HandSession::open("H").value();
  auto controller = std::make_shared<RecordingSink>();
  session->lock()->attach_controller(controller);

  ASSERT_TRUE(session->lock()->close().has_value());
  EXPECT_TRUE(controller->detached);
  EXPECT_FALSE(hand.claimed());
  EXPECT_EQ(session->lock()->read_handedness().error(), NativeError::session_closed());
  EXPECT_TRUE(HandSession::open("H").has_value());
}

// A hand busy because this process holds it says so; another's stays "another process".
TEST_F(SessionTest, ABusyHandNamesItsHolder) {
  add_hand({.usb_serial = "H"});
  auto held = HandSession::open("H").value();
  for (const char* serial : {"H", ""}) {
    SCOPED_TRACE(serial);
    const auto again = HandSession::open(serial);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(),
              "USB device busy (already claimed by this process: disconnect it first)");
  }
  ASSERT_TRUE(held->lock()->close().has_value());
  EXPECT_TRUE(HandSession::open("H").has_value());
  EXPECT_EQ(NativeError::usb_busy().message(),
            "USB device busy (already claimed by another process)");
}

TEST_F(SessionTest, TargetsGoToTheAttachedControllerElseDirect) {
  auto hand = add_hand({.usb_serial = "H"});
  auto session = HandSession::open("H").value();
  JointGrid targets{};
  targets[2][1] = 0.5;

  auto sink = std::make_shared<RecordingSink>();
  session->lock()->attach_controller(sink);
  ASSERT_TRUE(session->lock()->set_target_position(targets).has_value());
  EXPECT_EQ(sink->received.size(), 1u);
  EXPECT_TRUE(hand.target_writes().empty()) << "no direct write while a controller is attached";

  session->lock()->release_controller();
  session->lock()->release_controller();  // an empty slot is fine
  ASSERT_TRUE(session->lock()->set_target_position(targets).has_value());
  ASSERT_EQ(hand.target_writes().size(), 1u);
  EXPECT_EQ(hand.target_writes()[0], targets);
  EXPECT_EQ(sink->received.size(), 1u);
}

TEST_F(SessionTest, NonFiniteTargetsAreRefusedBeforeAnyWrite) {
  auto hand = add_hand({.usb_serial = "H"});
  auto session = HandSession::open("H").value();
  const std::vector<std::pair<double, std::string>> cases = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) {
    JointGrid targets{};
    targets[3][2] = value;
    const auto refused = session->lock()->set_target_position(targets);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), NativeError::invalid_arg("expected finite position values, got " +
                                                        text + " at index 14"));
  }
  EXPECT_TRUE(hand.target_writes().empty());
}

TEST_F(SessionTest, HandReadsThroughTheSession) {
  auto hand = add_hand({.usb_serial = "H"});
  hand.set_register(0, sim::to_buffer(std::uint8_t{1}));
  hand.set_register(4, sim::to_buffer(std::uint32_t{0x3148484B}));  // "KHH1"
  hand.set_register(12, sim::to_buffer(24.5f));
  hand.set_register(kivo::native::testing::joint_reg(19, 8), sim::to_buffer(40.0f));
  auto session = HandSession::open("H").value();
  auto h = session->lock();
  EXPECT_EQ(h->read_handedness().value(), 1);
  EXPECT_EQ(h->read_product_sn().value(), "KHH1");
  EXPECT_EQ(h->read_input_voltage().value(), 24.5f);
  EXPECT_DOUBLE_EQ(h->read_joint_state().value()[4][3], 0.19);
  EXPECT_EQ(h->read_diagnostics().value().temperature[19], 40.0f);
  ASSERT_TRUE(h->set_effort_limits(2.0).has_value());
  EXPECT_EQ(h->read_effort_limits().value()[7], 2.0);
  hand.set_register_mode(1, sim::RegisterMode::Fail);
  EXPECT_EQ(h->read_firmware_version().error(),
            NativeError::usb_io("Operation timed out while waiting for completion"));
}

TEST_F(SessionTest, GloveReadsThroughTheSession) {
  bus().add_glove({.serial = "G",
                   .handedness = 1,
                   .hw_revision = {1, 2, 3, 4},
                   .diagnostics = {.frame_count = 4294967295u, .usb_reset_count = 65535}});
  auto session = GloveSession::open("G").value();
  auto g = session->lock();
  const auto info = g->read_device_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->serial, "G");
  EXPECT_EQ(info->hw_revision, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(g->read_handedness().value(), 1);
  EXPECT_EQ(g->read_diagnostics()->frame_count, 4294967295u);
  EXPECT_EQ(g->read_diagnostics()->usb_reset_count, 65535u);
}

TEST_F(SessionTest, StreamingStartsAndStopsOnce) {
  auto glove = bus().add_glove({.serial = "G", .frame_rate_hz = 1000});
  auto session = GloveSession::open("G").value();
  auto g = session->lock();
  const sim::Fault refuse{.kind = Kind::Runtime, .message = "bridged call made"};

  glove.inject(sim::GloveOp::StopStreaming, refuse);
  EXPECT_TRUE(g->stop_streaming().has_value()) << "not streaming: no bridged stop";

  ASSERT_TRUE(g->start_streaming().has_value());
  EXPECT_TRUE(g->streaming());
  glove.inject(sim::GloveOp::StartStreaming, refuse);
  EXPECT_TRUE(g->start_streaming().has_value()) << "streaming: no second bridged start";
  ASSERT_TRUE(kivo::testing::eventually([&] { return g->intake()->size() > 0; }));

  const auto failed = g->stop_streaming();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), NativeError::usb_io("bridged call made"));
  EXPECT_TRUE(g->streaming()) << "a failed stop leaves streaming set";
  glove.inject(sim::GloveOp::StopStreaming, {});
  EXPECT_TRUE(g->stop_streaming().has_value()) << "the next stop calls the bridge again";
  EXPECT_FALSE(g->streaming());
  EXPECT_FALSE(glove.streaming());
}

TEST_F(SessionTest, GloveCloseFailsWithItsStopAndTheLastDropReleasesTheGlove) {
  auto glove = bus().add_glove({.serial = "G", .frame_rate_hz = 2000});
  auto session = GloveSession::open("G").value();
  ASSERT_TRUE(session->lock()->start_streaming().has_value());
  glove.inject(sim::GloveOp::StopStreaming, {.kind = Kind::ResponseTimeout});

  const auto refused = session->lock()->close();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), NativeError::tactile_frame_timeout());
  EXPECT_TRUE(session->lock()->is_open());
  EXPECT_TRUE(session->lock()->streaming());
  EXPECT_TRUE(glove.connected());

  // The drop stops what it can and releases the glove regardless; the frames
  // stop before the intake goes (AddressSanitizer would see a late one).
  session.reset();
  EXPECT_FALSE(glove.connected());
  EXPECT_FALSE(glove.streaming());
}

TEST_F(SessionTest, DroppingAStreamingGloveStopsItFirst) {
  auto glove = bus().add_glove({.serial = "G", .frame_rate_hz = 5000});
  auto session = GloveSession::open("G").value();
  ASSERT_TRUE(session->lock()->start_streaming().has_value());
  ASSERT_TRUE(kivo::testing::eventually([&] { return glove.frames_sent() > 2; }));
  session.reset();
  EXPECT_FALSE(glove.streaming());
  EXPECT_FALSE(glove.connected());
}

}  // namespace
