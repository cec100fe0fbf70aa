#include "telvar/algo/joint_limits.hpp"

#include <numbers>
#include <string>

#include <gtest/gtest.h>

#include "telvar/algo/qp_ik.hpp"
#include "telvar/internal_error.hpp"

namespace kivo::telvar::algo {
namespace {

using Limits = std::vector<std::vector<JointRange>>;

void expect_limits_near(const JointLimits& got, const Limits& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t f = 0; f < want.size(); ++f) {
    ASSERT_EQ(got[f].size(), want[f].size()) << "finger " << f;
    for (std::size_t j = 0; j < want[f].size(); ++j) {
      EXPECT_NEAR(got[f][j].lower, want[f][j].lower, tol) << "finger " << f << " joint " << j;
      EXPECT_NEAR(got[f][j].upper, want[f][j].upper, tol) << "finger " << f << " joint " << j;
    }
  }
}

const std::vector<JointRange> kThumb{{-0.785398, 0.785398},
                                     {-0.610865, 0.872665},
                                     {-1.134464, 1.047198},
                                     {-0.261799, 1.745329},
                                     {-0.261799, 1.658063}};
const std::vector<JointRange> kFinger{
    {-0.174533, 1.562070}, {-0.610865, 0.785398}, {0.008727, 1.562070}, {0.008727, 1.562070}};

TEST(DefaultJointLimits, RadiansOfTheBuiltInTable) {
  expect_limits_near(joint_limits::default_limits(), {kThumb, kFinger, kFinger, kFinger, kFinger},
                     1e-6);
}

TEST(DefaultJointLimits, OneFourFingerEntryMovesAllFourFingers) {
  std::string text = joint_limits::kDefaultJointLimitsJson;
  const std::string from = R"("pip":      { "lower": 0.5,)";
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), R"("pip":      { "lower": 9,)");
  const JointLimits limits = joint_limits::limits_from_json(text.c_str());
  for (std::size_t f = 1; f < 5; ++f)
    EXPECT_NEAR(limits[f][2].lower, 9 * std::numbers::pi / 180, 1e-12);
}

TEST(DefaultJointLimits, MissingCmcRotFallsBackToQuarterTurn) {
  std::string text = joint_limits::kDefaultJointLimitsJson;
  const std::size_t at = text.find(R"("cmc_rot")");
  text.erase(at, text.find('\n', at) + 1 - at);
  const JointLimits limits = joint_limits::limits_from_json(text.c_str());
  EXPECT_EQ(limits[0][0], (JointRange{-std::numbers::pi / 4, std::numbers::pi / 4}));
  EXPECT_EQ(limits[0].size(), 5U);
}

TEST(DefaultJointLimits, BrokenTablesAreInternalErrors) {
  for (const char* text : {"{", R"({"four_finger": {}})",
                           R"({"four_finger": {"mcp_flex": {"lower": "x", "upper": 1}}})"}) {
    EXPECT_THROW(joint_limits::limits_from_json(text), InternalError) << text;
  }
}

TEST(MirrorJointLimits, FlipsEveryJointButAbduction) {
  constexpr double d = std::numbers::pi / 180;
  const JointLimits mirrored = mirror::mirror_joint_limits(joint_limits::default_limits());
  const std::vector<JointRange> thumb{{-45 * d, 45 * d},
                                      {-50 * d, 35 * d},
                                      {-65 * d, 60 * d},
                                      {-100 * d, 15 * d},
                                      {-95 * d, 15 * d}};
  const std::vector<JointRange> finger{
      {-89.5 * d, 10 * d}, {-35 * d, 45 * d}, {-89.5 * d, -0.5 * d}, {-89.5 * d, -0.5 * d}};
  expect_limits_near(mirrored, {thumb, finger, finger, finger, finger}, 1e-12);
  expect_limits_near(mirror::mirror_joint_limits(mirrored), joint_limits::default_limits(), 0.0);
}

TEST(MirrorJointLimits, RefusesListsLongerThanTheFlipTable) {
  JointLimits thumb_too_long = joint_limits::default_limits();
  thumb_too_long[0].push_back({0.0, 1.0});
  JointLimits finger_too_long = joint_limits::default_limits();
  finger_too_long[3].push_back({0.0, 1.0});
  for (const JointLimits& limits : {thumb_too_long, finger_too_long}) {
    EXPECT_THROW(mirror::mirror_joint_limits(limits), InternalError);
  }
  JointLimits shorter = joint_limits::default_limits();
  shorter[1].pop_back();
  EXPECT_EQ(mirror::mirror_joint_limits(shorter)[1].size(), 3U);
}

TEST(MirrorFingerAngles, NegatesTheAnglesWhoseRangesTheMirrorFlips) {
  const std::vector<double> thumb{0.1, 0.2, 0.3, 0.4, 0.5};
  const std::vector<double> finger{0.6, 0.7, 0.8, 0.9};
  EXPECT_EQ(mirror::mirror_finger_angles(0, thumb),
            (std::vector<double>{-0.1, -0.2, 0.3, -0.4, -0.5}));
  EXPECT_EQ(mirror::mirror_finger_angles(2, finger), (std::vector<double>{-0.6, 0.7, -0.8, -0.9}));
  // A rest pose inside the right hand's limits lies inside the mirrored ones.
  const JointLimits mirrored = mirror::mirror_joint_limits(joint_limits::default_limits());
  for (std::size_t f = 0; f < 5; ++f) {
    const auto rest = mirror::mirror_finger_angles(f, finger_rest_pose(f));
    for (std::size_t j = 0; j < rest.size(); ++j) {
      EXPECT_TRUE(mirrored[f][j].lower <= rest[j] && rest[j] <= mirrored[f][j].upper) << f << j;
    }
  }
  EXPECT_EQ(mirror::mirror_finger_angles(1, std::vector<double>{0.5}), std::vector<double>{-0.5});
  EXPECT_THROW(mirror::mirror_finger_angles(1, thumb), InternalError);
}

}  // namespace
}  // namespace kivo::telvar::algo
