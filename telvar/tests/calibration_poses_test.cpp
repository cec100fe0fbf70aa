/*
 * Feeds transform_poses with recordings built in memory and checks both what it returns and the
 * exact text it writes to stderr. full() builds a valid recording from required_poses(), each test
 * then damages or replaces a few entries, and run() makes the call while capturing stderr. The
 * quaternion check and the pose check are separate: the first only reports, so its line is
 * expected even where the second makes the call fail.
 */
#include "telvar/api/calibration_poses.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

namespace kivo::telvar::api {
namespace {

using algo::Mat3;
using algo::Vec3;

// Orientations are in x, y, z, w order, so the default {0, 0, 0, 1} is the identity rotation.
FingerPose pose_at(std::array<float, 3> position, std::array<float, 4> xyzw = {0, 0, 0, 1}) {
  return {position, xyzw, 0.5F};
}

// Fingers sit 0.01 apart along x so that they can be told apart: finger 1 is at (0.01, 0.02,
// 0.03), which the averaging test expects back as (10, 20, 30).
EmfPoseFrame frame_of(std::size_t fingers, std::array<float, 4> xyzw = {0, 0, 0, 1}) {
  EmfPoseFrame f;
  for (std::size_t k = 0; k < fingers; ++k) {
    f.poses.push_back(pose_at({0.01F * static_cast<float>(k), 0.02F, 0.03F}, xyzw));
  }
  return f;
}

// The quaternion counts in the expected messages start from here: 6 poses with 5 fingers give 30
// per frame.
PoseRecording full(std::size_t frames = 1) {
  PoseRecording r;
  for (const RequiredPose& p : required_poses()) {
    r[std::string(p.key)] = std::vector<EmfPoseFrame>(frames, frame_of(5));
  }
  return r;
}

struct Transformed {
  std::expected<std::vector<algo::cost::CalibPose>, CalibrateError> result;
  std::string stderr_text;
};

Transformed run(const PoseRecording& recording, bool is_left = false) {
  ::testing::internal::CaptureStderr();
  // The call has to finish before the captured text is fetched, because fetching also ends the
  // capture.
  auto result = transform_poses(recording, is_left);
  return {std::move(result), ::testing::internal::GetCapturedStderr()};
}

TEST(CalibrationPoses, RequiredPoses) {
  const std::pair<const char*, const char*> want[] = {
      {"flat_open", "palmFlat"},         {"pinch_index", "pinchLoop_index"},
      {"pinch_middle", "pinchLoop_middle"}, {"pinch_ring", "pinchLoop_ring"},
      {"pinch_pinky", "pinchLoop_pinky"}, {"four_finger_bend_90", "tableTop"}};
  ASSERT_EQ(required_poses().size(), 6U);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(required_poses()[i].key, want[i].first);
    EXPECT_EQ(required_poses()[i].label, want[i].second);
  }
}

TEST(CalibrationPoses, Failures) {
  // Erasing one pose removes 5 of the 30 quaternions, so one missing pose leaves 25 and two leave
  // 20. The keys are erased in the order given, while the error names the first one absent in
  // required_poses() order.
  auto without = [](std::initializer_list<const char*> keys) {
    PoseRecording r = full();
    for (const char* k : keys) r.erase(k);
    return r;
  };
  PoseRecording no_frames = full();
  no_frames["pinch_ring"].clear();
  // Three frames give 90 quaternions; one finger fewer in each frame of one pose leaves 87. Frame
  // 0 is named because it is the first that fails.
  PoseRecording four_fingers = full(3);
  four_fingers["pinch_middle"] = std::vector<EmfPoseFrame>(3, frame_of(4));
  PoseRecording late_short = full(3);
  // Only the last frame is wrong, so the frames before it must pass first. Its sixth finger brings
  // the count to 91.
  late_short["pinch_index"][2] = frame_of(6);
  const struct {
    const char* name;
    PoseRecording recording;
    std::string error;
    std::string stderr_text;
  } cases[] = {
      {"the last pose absent", without({"four_finger_bend_90"}),
       "missing required pose: four_finger_bend_90",
       "[INFO] transform_poses: all 25 quaternions are unit (max |norm - 1| = 0.00e0)\n"},
      {"the first absent in order", without({"pinch_ring", "flat_open"}),
       "missing required pose: flat_open",
       "[INFO] transform_poses: all 20 quaternions are unit (max |norm - 1| = 0.00e0)\n"},
      {"an empty map", PoseRecording{}, "missing required pose: flat_open", ""},
      {"a pose without frames", no_frames, "pose 'pinch_ring' has no frames",
       "[INFO] transform_poses: all 25 quaternions are unit (max |norm - 1| = 0.00e0)\n"},
      {"four fingers in every frame", four_fingers,
       "pose 'pinch_middle' frame 0: expected 5 fingers, got 4",
       "[INFO] transform_poses: all 87 quaternions are unit (max |norm - 1| = 0.00e0)\n"},
      {"a later frame off", late_short, "pose 'pinch_index' frame 2: expected 5 fingers, got 6",
       "[INFO] transform_poses: all 91 quaternions are unit (max |norm - 1| = 0.00e0)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Transformed r = run(c.recording);
    // Stops the test here if the call succeeded, since error() may only be read when there is no
    // value.
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().message(), c.error);
    EXPECT_EQ(r.stderr_text, c.stderr_text);
  }
}

TEST(CalibrationPoses, QuaternionCheckAndExtraKeys) {
  PoseRecording r = full();
  // These two norms bracket the tolerance: 5e-5 away from 1 is accepted, 2e-4 away is reported.
  const float within = 1.00005F;
  const float off = 1.0002F;
  r["flat_open"][0].poses[3].orientation = {0, 0, 0, within};
  r["pinch_index"][0].poses[2].orientation = {0, 0, 0, off};
  // This key is not a required pose. Its quaternions are still checked, adding 5 to the one bad
  // value above, but its 3-finger frame must not fail the call.
  r["thumb_to_index_dip"] = {frame_of(5, {0, 0, 0, off}), frame_of(3)};
  const Transformed run1 = run(r);
  ASSERT_TRUE(run1.result.has_value());
  // 30 required + 8 extra quaternions; 6 off, the first met in key order.
  EXPECT_EQ(run1.stderr_text,
            "[WARN] transform_poses: non-unit quaternions detected: 6/38 (15.79%), max |norm - 1| "
            "= 2.00e-4, first at pose='pinch_index' frame=0 finger=2 norm=1.000200\n");
}

TEST(CalibrationPoses, AveragingAndMirroring) {
  // A quaternion holds the sine and cosine of half the angle, hence 15 degrees here.
  const double half = std::numbers::pi / 12.0;  // a turn of 30 degrees about z
  const std::array<float, 4> q{0, 0, static_cast<float>(std::sin(half)),
                               static_cast<float>(std::cos(half))};
  // The negated quaternion is the same rotation. A plain component sum of the two would be zero
  // and could not be normalised, so the signs have to be aligned first.
  const std::array<float, 4> neg{-q[0], -q[1], -q[2], -q[3]};
  PoseRecording r = full();
  r["flat_open"] = {frame_of(5, {0, 0, 0, 2})};            // one frame, not unit
  r["pinch_index"] = {frame_of(5, q), frame_of(5, neg)};  // q and -q
  r["pinch_middle"] = {frame_of(5), frame_of(5)};
  // Finger 1 is at (0.01, 0.02, 0.03) in the other frame, so the mean is (0.02, 0.03, 0.04), or
  // (20, 30, 40) after scaling.
  r["pinch_middle"][1].poses[1].position = {0.03F, 0.04F, 0.05F};

  for (bool left : {false, true}) {
    SCOPED_TRACE(left ? "left" : "right");
    const Transformed out = run(r, left);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
    const auto& poses = *out.result;
    ASSERT_EQ(poses.size(), 6U);
    // A left hand is mirrored by negating y, which also reverses the sense of a turn about z.
    const double s = left ? -1.0 : 1.0;
    // A single frame: its position times 1000 and its normalised rotation.
    EXPECT_TRUE(poses[0].observations[1].position.isApprox(
        Vec3(10.0, s * 20.0, 30.0), 1e-6));
    EXPECT_TRUE(poses[0].observations[1].rotation.isIdentity(1e-12));
    // q and -q average to q; mirrored, +30 degrees about z become -30.
    const Mat3 want = Eigen::AngleAxisd(s * std::numbers::pi / 6.0, Vec3::UnitZ()).toRotationMatrix();
    EXPECT_TRUE(poses[1].observations[0].rotation.isApprox(want, 1e-6))
        << poses[1].observations[0].rotation;
    EXPECT_TRUE(poses[2].observations[1].position.isApprox(Vec3(20.0, s * 30.0, 40.0), 1e-5));

    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(poses[i].name, required_poses()[i].label);
      // Only the flat pose carries reference angles; the others carry a starting guess instead.
      EXPECT_EQ(poses[i].theta_ref.has_value(), i == 0);
      EXPECT_EQ(poses[i].theta_init.has_value(), i != 0);
    }
    EXPECT_EQ(*poses[0].theta_ref, std::vector<double>(21, 0.0));
    // Index 5 is the first angle after the thumb's five. Exact comparison works because these are
    // constants, not computed results.
    EXPECT_EQ((*poses[1].theta_init)[5], 0.26);
    EXPECT_EQ((*poses[5].theta_init)[5], std::numbers::pi / 2.0);
    EXPECT_EQ((*poses[5].theta_init)[3], 0.35);
  }
}

}  // namespace
}  // namespace kivo::telvar::api
