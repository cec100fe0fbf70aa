#include "sdk/devices/hand2/joints.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/device/tests/fake_backend.hpp"

namespace kivo::sdk::hand2 {
namespace {

using device::testing::Bytes;

TEST(Hand2Joints, FlatIndexPicksFingerMajorJoints) {
  const KivoHand2 hand;
  const std::vector<std::pair<std::size_t, std::string>> rows{
      {0, "thumb/S1"}, {3, "thumb/S4"}, {5, "index/S2"}, {10, "middle/S3"}, {19, "pinky/S4"}};
  for (const auto& [k, node] : rows) {
    EXPECT_EQ(hand_joint_record(hand, k).value()->node, node);
  }
  EXPECT_EQ(hand_joint_record(hand, 20).error().message(),
            "invalid joint index: 20 (valid: 0..=19)");
  EXPECT_EQ(HandError(SdkError::NoData{}).message(), "sdk error: No data available");
}

TEST(Hand2Joints, ControlWritesGoToTheJointNode) {
  const KivoHand2 hand;
  const Hand2Joint& j = *hand_joint_record(hand, 5).value();
  device::testing::FakeBackend backend;
  SdkParamStore store("SN01", 0, std::string("alice"), toml::table{});
  backend.table = {{"index/S2/od/aux/set_origin_ctrl", 0x0003, 0, 0},
                   {"index/S2/motor_enable", 0, 0, 0},
                   {"emergency_stop", 0, 0, 0}};
  const device::TypedTarget t{"SN01", backend, store};

  ASSERT_TRUE(joint_set_origin(t, j).has_value());
  ASSERT_TRUE(joint_clear_origin(t, j).has_value());
  ASSERT_TRUE(joint_enable(t, j).has_value());
  ASSERT_TRUE(action(t, "emergency_stop").has_value());
  EXPECT_EQ(joint_clear_fault(t, j).error().message(), "Path not found: index/S2/clear_fault");

  EXPECT_EQ(backend.calls,
            (std::vector<std::string>{"SET index/S2/od/aux/set_origin_ctrl",
                                      "SET index/S2/od/aux/set_origin_ctrl",
                                      "SET index/S2/motor_enable", "SET emergency_stop"}));
  EXPECT_EQ(backend.sent, (std::vector<Bytes>{{1, 0, 0, 0}, {2, 0, 0, 0}, {}, {}}));
}

}  // namespace
}  // namespace kivo::sdk::hand2
