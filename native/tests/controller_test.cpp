// The realtime controller on the simulated bus: creation and destruction as
// the hand sees them, the filter, the effort firmware check and the refusals.
#include "native/controller.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/testing/support.hpp"
#include "native/session.hpp"
#include "native/tests/bus_fixture.hpp"

namespace {

using kivo::native::HandSession;
using kivo::native::JointGrid;
using kivo::native::NativeError;
using kivo::native::RealtimeController;
using kivo::native::Result;
using kivo::native::SharedHandSession;
using kivo::native::testing::BusTest;
using kivo::native::testing::joint_reg;
namespace sim = kivohandcpp::sim;
using Op = sim::Request::Op;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Adds to the simulated bus the steps these tests share: opening a session, creating a controller
// on it, and waiting on the realtime thread by cycle count instead of by a fixed sleep.
class ControllerTest : public BusTest {
 protected:
  SharedHandSession open(const std::string& serial) {
    auto session = HandSession::open(serial);
    EXPECT_TRUE(session.has_value());
    return session.value();
  }

  // An error from `create_controller` is returned to the test as it is. Success is wrapped in a
  // shared pointer, because some tests also place the controller in the session's slot and then
  // drop their own reference.
  static Result<std::shared_ptr<RealtimeController>> create(const SharedHandSession& session,
                                                            bool upstream, double cutoff_hz) {
    auto handle = KIVO_TRY(session->lock()->create_controller(upstream, cutoff_hz));
    return std::make_shared<RealtimeController>(std::move(handle));
  }

  /// Waits until the realtime thread has run `cycles` more cycles.
  static void run_cycles(const sim::SimHand& hand, std::uint64_t cycles) {
    // Counts from the present cycle, so cycles that ran before the call do not satisfy the wait. A
    // failed ASSERT leaves just this helper; the calling test goes on.
    const auto until = hand.realtime_cycles() + cycles;
    ASSERT_TRUE(kivo::testing::eventually([&] { return hand.realtime_cycles() >= until; }));
  }
};

// Lays out 20 values in grid order, four joints to a finger: k = 13 lands in finger 3, joint 1.
JointGrid grid_of(double (*value)(int k)) {
  JointGrid g{};
  for (int k = 0; k < 20; ++k) g[static_cast<std::size_t>(k / 4)][static_cast<std::size_t>(k % 4)] = value(k);
  return g;
}

sim::Request write(std::int32_t index, sim::Buffer8 value) { return {Op::Write, index, value}; }

// Enable-flag writes of `value` to the joints `select` picks.
void flag_writes(std::vector<sim::Request>& log, bool (*select)(int k), std::uint8_t value) {
  for (int k = 0; k < 20; ++k) {
    // Appends in ascending k, since the logs are compared as sequences and a different order would
    // fail.
    if (select(k)) log.push_back(write(joint_reg(k, 11), sim::to_buffer(value)));
  }
}

// Must name the same joints whose +11 register the creation test sets to 0, as both expected logs
// are built from this split.
bool initially_disabled(int k) { return k == 0 || k == 5; }
bool initially_enabled(int k) { return !initially_disabled(k); }

// Starts with joints 0 and 5 disabled and 18 enabled, so the log shows which group each step
// touches and that both groups end as they began.
TEST_F(ControllerTest, CreationAndDestructionRunTheirSequencesInOrder) {
  auto hand = add_hand({.usb_serial = "H"});
  hand.set_register(joint_reg(0, 11), sim::to_buffer(std::uint8_t{0}));
  hand.set_register(joint_reg(5, 11), sim::to_buffer(std::uint8_t{0}));
  auto session = open("H");
  // Drops what opening the session sent, so the log holds the creation sequence alone.
  hand.clear_requests();

  auto controller = create(session, true, 10.0);
  ASSERT_TRUE(controller.has_value()) << controller.error().message();
  EXPECT_TRUE(hand.controller_attached());

  std::vector<sim::Request> expected;
  flag_writes(expected, initially_disabled, 1);  // enable the disabled joints
  // The positions are read while all 20 joints are enabled, between the temporary enabling of
  // joints 0 and 5 and its undoing.
  for (int k = 0; k < 20; ++k) expected.push_back({Op::Read, joint_reg(k, 12), {}});
  flag_writes(expected, initially_disabled, 0);  // and restore them
  flag_writes(expected, initially_enabled, 0);   // attach: disable the enabled ones
  // By now the two groups of flag writes have left every joint disabled, and the mode value 5 is
  // written in that state.
  for (int k = 0; k < 20; ++k) expected.push_back(write(joint_reg(k, 2), sim::to_buffer(std::uint16_t{5})));
  expected.push_back(write(16, sim::to_buffer(std::uint32_t{1})));
  // The 2 belongs to `upstream` being true; the test without upstream expects 0 in this register.
  expected.push_back(write(17, sim::to_buffer(std::uint16_t{2})));
  expected.push_back(write(18, sim::to_buffer(std::uint32_t{2000})));
  expected.push_back(write(15, sim::to_buffer(std::uint8_t{1})));
  flag_writes(expected, initially_enabled, 1);
  // Compares order, index and value of the whole log: 2 + 20 + 2 for the position read, then 18 +
  // 20 + 4 + 18 for the attach, 84 requests in all.
  EXPECT_EQ(hand.requests(), expected);

  hand.clear_requests();
  // The arrow reaches the shared pointer inside the result, so this drops the last reference and
  // runs the controller's destruction.
  controller->reset();
  EXPECT_FALSE(hand.controller_attached());
  expected.clear();
  flag_writes(expected, initially_enabled, 0);
  // Detaching uses the same bracket of flag writes, with 6 as the mode and register 15 back to 0.
  // Registers 16 to 18 are not written again, which makes 18 + 20 + 1 + 18 = 57 writes.
  for (int k = 0; k < 20; ++k) expected.push_back(write(joint_reg(k, 2), sim::to_buffer(std::uint16_t{6})));
  expected.push_back(write(15, sim::to_buffer(std::uint8_t{0})));
  flag_writes(expected, initially_enabled, 1);
  EXPECT_EQ(hand.requests(), expected);
  EXPECT_EQ(bus().misuse_count(), 0u);
}

TEST_F(ControllerTest, WithoutUpstreamAttachWritesZeroAndRefusesReads) {
  auto hand = add_hand({.usb_serial = "H"});
  auto session = open("H");
  hand.clear_requests();
  auto controller = create(session, false, 10.0).value();
  const auto writes = hand.writes();
  const auto reg17 = std::find_if(writes.begin(), writes.end(), [](auto& r) { return r.index == 17; });
  // Must stop the test on a miss, because the next line dereferences the iterator.
  ASSERT_NE(reg17, writes.end());
  EXPECT_EQ(reg17->value, sim::to_buffer(std::uint16_t{0}));
  EXPECT_EQ(controller->get_actual_position().error(), NativeError::usb_io("Upstream is disabled."));
  EXPECT_EQ(controller->get_actual_effort().error(), NativeError::usb_io("Upstream is disabled."));
  // Only the reading direction is refused; targets are still accepted.
  EXPECT_TRUE(controller->set_target_position(JointGrid{}).has_value());
}

TEST_F(ControllerTest, CompatibilityModeWritesTheCutoffAndAttachesNothing) {
  auto hand = add_hand({.usb_serial = "H", .compatibility_mode = true});
  auto session = open("H");
  hand.clear_requests();
  auto controller = create(session, true, 12.5).value();
  std::vector<sim::Request> expected;
  // The cutoff is given as a double but goes out as a four-byte float. 12.5 is exact in both, so
  // the comparison needs no tolerance.
  for (int k = 0; k < 20; ++k) expected.push_back(write(joint_reg(k, 4), sim::to_buffer(12.5f)));
  EXPECT_EQ(hand.requests(), expected);
  EXPECT_FALSE(hand.controller_attached());

  const auto targets = grid_of([](int k) { return -0.1 * k; });
  ASSERT_TRUE(controller->set_target_position(targets).has_value());
  ASSERT_EQ(hand.target_writes().size(), 1u) << "targets go straight to the handler";
  // Exact equality holds because no filter stands between the target and the position here.
  EXPECT_EQ(controller->get_actual_position().value(), targets);

  hand.clear_requests();
  controller.reset();
  EXPECT_TRUE(hand.requests().empty()) << "destroying it writes nothing";
}

// Takes the two ends of the cutoff range. At 0 the output never leaves the starting positions; at
// 1e9 it reaches the target within a few cycles.
TEST_F(ControllerTest, FilterHoldsAtCutoffZeroAndFollowsAtAHighCutoff) {
  auto hand = add_hand({.usb_serial = "H"});
  auto session = open("H");
  const auto initial = hand.positions();
  const auto targets = grid_of([](int k) { return 1.0 + 0.1 * k; });

  auto hold = create(session, true, 0.0).value();
  EXPECT_EQ(hold->get_actual_position().value(), initial) << "the positions read at creation";
  ASSERT_TRUE(hold->set_target_position(targets).has_value());
  run_cycles(hand, 20);
  EXPECT_EQ(hand.positions(), initial);
  EXPECT_EQ(hold->get_actual_position().value(), initial);
  // Detaches the first controller before the second is created, so that only one drives the hand.
  hold.reset();

  auto follow = create(session, true, 1e9).value();
  run_cycles(hand, 2);
  // Guards against a jump at creation: without a target the filter must keep sending the positions
  // it read.
  EXPECT_EQ(hand.positions(), initial) << "nothing moves until a target is set";
  ASSERT_TRUE(follow->set_target_position(targets).has_value());
  run_cycles(hand, 3);
  const auto reached = hand.positions();
  const auto cached = follow->get_actual_position().value();
  for (int k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    const auto f = static_cast<std::size_t>(k / 4), j = static_cast<std::size_t>(k % 4);
    EXPECT_NEAR(reached[f][j], 1.0 + 0.1 * k, 1e-6) << "value k drives finger k/4, joint k%4";
    EXPECT_NEAR(cached[f][j], 1.0 + 0.1 * k, 1e-6);
  }
}

TEST_F(ControllerTest, EffortNeedsFirmwareOneTwoZero) {
  struct Case {
    kivohandcpp::data::FirmwareVersionData version;
    std::string refused;  // empty: allowed
  };
  // The first three numbers decide before the fourth. The fourth is taken as signed: 0xFF is -1,
  // so 1.2.0 with it ranks below 1.2.0 and is refused, while 0x80 (-128) does no harm to 1.3.0. A
  // zero fourth number is left out of the text, as in "1.1.9".
  const std::vector<Case> cases = {
      {{1, 1, 9, 0}, "1.1.9"}, {{1, 2, 0, 0}, ""},  {{1, 2, 0, 0xFF}, "1.2.0.-1"},
      {{1, 2, 1, 0}, ""},      {{2, 0, 0, 0}, ""},  {{0, 9, 9, 0}, "0.9.9"},
      {{1, 2, 0, 3}, ""},      {{1, 3, 0, 0x80}, ""},
  };
  JointGrid efforts{};
  // One nonzero value at the last joint, k = 19, shows that the grid is carried over in place.
  efforts[4][3] = 0.75;
  // The firmware check must give the same answer with and without compatibility mode.
  for (bool compatibility : {false, true}) {
    for (const auto& c : cases) {
      // 1.1.9 is traced as 119. The three cases with 1.2.0 all show 120, so the fourth number has
      // to be told from the failure text.
      SCOPED_TRACE(c.version.major * 100 + c.version.minor * 10 + c.version.patch);
      // Lets serial "H" be added afresh. The controller, session and hand of the previous pass
      // have already gone, in that order, at the end of the loop body.
      bus().reset();
      auto hand = add_hand(
          {.usb_serial = "H", .compatibility_mode = compatibility, .firmware = c.version});
      hand.set_efforts(efforts);
      auto session = open("H");
      auto controller = create(session, true, 10.0).value();
      const auto effort = controller->get_actual_effort();
      if (c.refused.empty()) {
        ASSERT_TRUE(effort.has_value()) << effort.error().message();
        EXPECT_EQ(*effort, efforts);
      } else {
        ASSERT_FALSE(effort.has_value());
        EXPECT_EQ(effort.error(),
                  NativeError::feature_unsupported(
                      "Effort feedback requires firmware version >= 1.2.0 (current: " + c.refused +
                      ")"));
      }
    }
  }
}

TEST_F(ControllerTest, ATimeoutDuringAttachLeavesNothingAttached) {
  auto hand = add_hand({.usb_serial = "H"});
  // Silences one mode write, for joint 9, so the attach fails midway, after the joints have been
  // disabled.
  hand.set_register_mode(joint_reg(9, 2), sim::RegisterMode::NoAnswer);
  auto session = open("H");
  const auto failed = create(session, true, 10.0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            NativeError::init_failed("Operation timed out while waiting for completion"));
  EXPECT_FALSE(hand.controller_attached());
  EXPECT_EQ(bus().misuse_count(), 0u);

  // The hand is free for a controller once the register answers again.
  hand.set_register_mode(joint_reg(9, 2), sim::RegisterMode::Answer);
  // The controller made here is a temporary and is destroyed at the end of this statement.
  EXPECT_TRUE(create(session, true, 10.0).has_value());
}

TEST_F(ControllerTest, ATransportErrorSkipsTheDetachWritesButStillDetaches) {
  auto hand = add_hand({.usb_serial = "H"});
  auto session = open("H");
  auto controller = create(session, true, 10.0).value();
  // Set after creation, so that only the destruction meets the broken transport.
  hand.set_transport_error("cable pulled");
  hand.clear_requests();
  controller.reset();
  EXPECT_TRUE(hand.requests().empty());
  EXPECT_FALSE(hand.controller_attached());
}

// Covers the order of destruction inside the session: the controller in the slot must go before
// the hand it refers to.
TEST_F(ControllerTest, DroppingASessionWhoseSlotHoldsTheLastControllerDetachesFirst) {
  auto hand = add_hand({.usb_serial = "H"});
  auto session = open("H");
  auto controller = create(session, true, 10.0).value();
  session->lock()->attach_controller(controller);
  controller.reset();  // the slot holds the last reference now
  hand.clear_requests();

  session.reset();
  EXPECT_EQ(bus().misuse_count(), 0u) << "the hand outlives its controller";
  EXPECT_FALSE(hand.controller_attached());
  EXPECT_FALSE(hand.claimed());
  // The detach sequence ends by enabling the joints again in ascending order. All 20 were enabled
  // at the start, so its last write is the flag of joint 19.
  EXPECT_EQ(hand.writes().back(), write(joint_reg(19, 11), sim::to_buffer(std::uint8_t{1})))
      << "the detach sequence ran to its end";
}

TEST_F(ControllerTest, SessionTargetsPassTheAttachedControllersFilter) {
  auto hand = add_hand({.usb_serial = "H"});
  auto session = open("H");
  auto controller = create(session, true, 1e9).value();
  session->lock()->attach_controller(controller);
  const auto targets = grid_of([](int k) { return 0.5 - 0.01 * k; });
  ASSERT_TRUE(session->lock()->set_target_position(targets).has_value());
  run_cycles(hand, 3);
  // A direct target would show up here, as it does in compatibility mode; an empty list means the
  // target went through the filter.
  EXPECT_TRUE(hand.target_writes().empty());
  // Finger 3, joint 1 is k = 13, so its target is 0.5 - 0.13 = 0.37.
  EXPECT_NEAR(hand.positions()[3][1], 0.5 - 0.13, 1e-6);
}

TEST_F(ControllerTest, NonFiniteTargetsAndCutoffsAreRefusedWithNothingWritten) {
  auto hand = add_hand({.usb_serial = "H"});
  auto session = open("H");
  for (double cutoff : {-1.0, kNaN, kInf, -kInf}) {
    hand.clear_requests();
    const auto refused = create(session, true, cutoff);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), NativeError::Kind::InvalidArg);
    // The cutoff is checked before any request is sent, so a refusal leaves the hand as it was.
    EXPECT_TRUE(hand.requests().empty());
  }
  EXPECT_EQ(create(session, true, -1.0).error().message(),
            "invalid argument: cutoff_hz must be finite and non-negative, got -1");
  EXPECT_EQ(create(session, true, kNaN).error().message(),
            "invalid argument: cutoff_hz must be finite and non-negative, got NaN");

  // With this high cutoff a bad target that slipped through would show in the positions within the
  // three cycles below.
  auto controller = create(session, true, 1e9).value();
  const auto initial = hand.positions();
  for (double bad : {kNaN, kInf, -kInf}) {
    JointGrid targets = initial;
    targets[0][1] = bad;
    const auto refused = controller->set_target_position(targets);
    ASSERT_FALSE(refused.has_value());
    // `rfind` with position 0 tests for a prefix. The value in between is left open, as it differs
    // for each bad input.
    EXPECT_EQ(refused.error().text().rfind("expected finite position values, got ", 0), 0u);
    // " at index 1" is 11 characters long; the index counts in grid order, so [0][1] is 1.
    EXPECT_EQ(refused.error().text().substr(refused.error().text().size() - 11), " at index 1");
  }
  run_cycles(hand, 3);
  EXPECT_EQ(hand.positions(), initial) << "the filter state stays finite";
}

}  // namespace
