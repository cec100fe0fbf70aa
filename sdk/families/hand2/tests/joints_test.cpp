/*
 * Checks how joint indexes map to nodes, how fingers are printed, which MIT gains are accepted and
 * what the control calls write. The first three tests call plain functions and compare values or
 * error texts. The last one sends writes through a `FakeBackend`, whose table decides which paths
 * exist and which records every path and payload in order.
 */
#include "sdk/families/hand2/joints.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sdk/device/tests/fake_backend.hpp"

namespace kivo::sdk::families::hand2 {
namespace {

using device::testing::Bytes;

// A flat index is finger * 4 + joint, both from 0: 10 is 2 * 4 + 2, the third joint of the third
// finger, middle/S3. 19 is the last valid index, so 20 is the nearest one to refuse.
TEST(Hand2Joints, FlatIndexPicksFingerMajorJoints) {
  const KivoHand2 hand;
  const std::vector<std::pair<std::size_t, std::string>> rows{{0, "thumb/S1"},   {3, "thumb/S4"},
                                                              {4, "index/S1"},   {5, "index/S2"},
                                                              {10, "middle/S3"}, {19, "pinky/S4"}};
  for (const auto& [k, node] : rows) {
    EXPECT_EQ(hand_joint_record(hand, k).value()->node, node);
  }
  EXPECT_EQ(hand_joint_record(hand, 20).error().message(),
            "invalid joint index: 20 (valid: 0..=19)");
  EXPECT_EQ(HandError(SdkError::NoData{}).message(), "sdk error: No data available");
}

TEST(Hand2Joints, FingerDisplay) {
  const std::pair<Finger, const char*> rows[] = {{Finger::Thumb, "thumb"},
                                                 {Finger::Index, "index"},
                                                 {Finger::Middle, "middle"},
                                                 {Finger::Ring, "ring"},
                                                 {Finger::Pinky, "pinky"}};
  for (const auto& [f, text] : rows) EXPECT_EQ(fmt::format("{}", f), text);
}

TEST(Hand2Joints, MitParamCheck) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kMax = std::numeric_limits<float>::max();
  const std::string finite = "invalid parameter: MitParam fields must be finite (no NaN/Infinity)";
  const std::string negative = "invalid parameter: MitParam fields (kp, kd) must be non-negative";
  struct Case {
    float kp, kd;
    std::string error;  // empty: accepted
  };
  // Negative zero passes because it does not compare below zero, while the smallest negative
  // denormal is refused, so there is no tolerance around zero. Negative infinity breaks both rules
  // and is reported as not finite.
  const Case cases[] = {
      {0.0F, 0.0F, ""},
      {-0.0F, 0.0F, ""},
      {0.0F, -0.0F, ""},
      {kMax, kMax, ""},
      {kNaN, -1.0F, finite},  // finiteness first, for both values
      {-1.0F, kInf, finite},
      {1.0F, -kInf, finite},
      {-kNaN, 1.0F, finite},
      {5.0F, -0.001F, negative},
      {-std::numeric_limits<float>::denorm_min(), 1.0F, negative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("kp={} kd={}", c.kp, c.kd));
    const auto r = validate_mit_param(c.kp, c.kd);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(fmt::format("{}", r.error()), c.error);
      EXPECT_TRUE(r.error().is_invalid_parameter());
    }
  }
  // An SDK error wrapped in a `HandError` must not pass for a bad argument.
  EXPECT_FALSE(HandError(SdkError::NoData{}).is_invalid_parameter());
}

TEST(Hand2Joints, ControlWritesGoToTheJointNode) {
  const KivoHand2 hand;
  // Index 5 is 1 * 4 + 1, so the paths below start with index/S2.
  const Hand2Joint& j = *hand_joint_record(hand, 5).value();
  device::testing::FakeBackend backend;
  SdkParamStore store("SN01", 0, std::string("alice"), ParamTable{});
  // The table leaves out index/S2/clear_fault, so that call fails with the path in its message and
  // leaves no entry in `calls`.
  backend.table = {{"index/S2/od/aux/set_origin_ctrl", 0x0003, 0, 0},
                   {"index/S2/motor_enable", 0, 0, 0},
                   {"emergency_stop", 0, 0, 0}};
  const auto dev = backend.device();
  const device::TypedTarget t{"SN01", *dev, store};

  ASSERT_TRUE(joint_set_origin(t, j).has_value());
  ASSERT_TRUE(joint_clear_origin(t, j).has_value());
  ASSERT_TRUE(joint_enable(t, j).has_value());
  ASSERT_TRUE(action(t, "emergency_stop").has_value());
  EXPECT_EQ(joint_clear_fault(t, j).error().message(), "Path not found: index/S2/clear_fault");

  EXPECT_EQ(backend.calls,
            (std::vector<std::string>{"SET index/S2/od/aux/set_origin_ctrl",
                                      "SET index/S2/od/aux/set_origin_ctrl",
                                      "SET index/S2/motor_enable", "SET emergency_stop"}));
  // Setting and clearing the origin write the same path and differ only in the value, 1 or 2 as
  // four little-endian bytes. Enabling and the emergency stop send no payload.
  EXPECT_EQ(backend.sent, (std::vector<Bytes>{{1, 0, 0, 0}, {2, 0, 0, 0}, {}, {}}));
}

}  // namespace
}  // namespace kivo::sdk::families::hand2
