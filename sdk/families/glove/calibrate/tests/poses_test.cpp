/*
 * Exercises the calibration pose code on synthetic hand frames: stability over a sliding window,
 * pose constraints, the soundness of frames, the diagnostic feedback and the choice of poses.
 * Frames are built from a position and a roll per finger, then passed to the function under test
 * together with a pose looked up by name. Stability tests depend on the number and order of calls,
 * because the detector keeps earlier frames. The feedback tests also read the written JSON back
 * through feedback_metrics, so writer and reader are held to the same format.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/log.hpp"
#include "sdk/families/glove/calibrate/feedback.hpp"
#include "sdk/families/glove/calibrate/poses.hpp"
#include "sdk/families/glove/calibrate/stability.hpp"
#include "sdk/families/glove/calibrate/metrics.hpp"

namespace kivo::sdk::families::glove::calibrate {
namespace {

using executor::ExecuteFeedback;
using core::schema::EmfPoseArray;

struct Finger {
  std::array<float, 3> position{};
  float roll_deg = 0.0F;
};

EmfPoseArray frame_of(const std::vector<Finger>& fingers) {
  EmfPoseArray f;
  for (const auto& finger : fingers) {
    core::schema::EmfPose p;
    p.pose.position = finger.position;
    // Degrees become radians and are halved, because a quaternion stores the sine and cosine of
    // half the angle. A roll of -90 gives a half angle of about -0.785, so x is about -0.707 and w
    // about 0.707; y and z stay zero for a pure rotation about x.
    const double half = finger.roll_deg / 57.29577951308232 / 2.0;
    p.pose.orientation = {static_cast<float>(std::sin(half)), 0.0F, 0.0F,
                          static_cast<float>(std::cos(half))};
    p.confidence = 1.0F;
    f.poses.push_back(p);
  }
  return f;
}

// Five identical fingers with no roll; repeated calls with the same x give equal frames, so any
// variance seen in a test comes from what that test changes.
EmfPoseArray still(float x = 0.1F) { return frame_of(std::vector<Finger>(5, Finger{{x, 0.0F, 0.0F}})); }

// Returns a reference into the pose table, so it relies on that storage outliving the call. An
// unknown name throws, which fails the test at once.
const CalibrationPose& pose(std::string_view name) {
  for (const auto& p : calibration_poses()) {
    if (p.name == name) return p;
  }
  throw std::runtime_error("no pose");
}

// The window takes 20 frames. The first 19 calls are refused even though nothing moves, and the
// reported variance stays infinite until call 20 fills the window.
TEST(Stability, WindowFillsBeforeAVerdict) {
  auto d = stability_detector();
  for (int i = 0; i < 19; ++i) {
    EXPECT_FALSE(stability_check(d, still())) << i;
    EXPECT_EQ(reported_variance(d.last_variance), std::numeric_limits<float>::infinity());
  }
  EXPECT_TRUE(stability_check(d, still()));
  EXPECT_EQ(d.last_variance, 0.0);
  EXPECT_EQ(d.frames.size(), 20u);
  // A large but finite variance is reported as it is, never through an undefined cast.
  EXPECT_EQ(reported_variance(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(reported_variance(0.5), 0.5F);
}

TEST(Stability, VarianceIsTheLargestCoordinateVariance) {
  // Ten frames: finger 2's y alternates 0 and 0.02 (variance 1e-4), all else still.
  auto d = movement_detector();
  bool ok = false;
  for (int i = 0; i < 10; ++i) {
    auto f = still();
    // The mean is 0.01 and each sample lies 0.01 away from it, so the squared deviation is 1e-4.
    // The tolerance of 1e-9 also fixes the divisor at 10 samples; dividing by 9 would give about
    // 1.11e-4. Averaging over the still coordinates would shrink the value as well.
    f.poses[2].pose.position[1] = (i % 2 == 0) ? 0.0F : 0.02F;
    ok = stability_check(d, f);
  }
  EXPECT_NEAR(d.last_variance, 1e-4, 1e-9);
  EXPECT_FALSE(ok);  // above 2e-5
  // A full window counts as evaluated even when the verdict is negative, which tells movement
  // apart from a window that could not be judged.
  EXPECT_TRUE(d.evaluated());
}

TEST(Stability, ASizeChangeInTheWindowWarnsWithEveryCount) {
  ::kivo::log::ScopedCapture cap;
  auto d = movement_detector();
  // Nine frames leave the window one short, so the four-finger frame below both fills it and makes
  // its sizes differ.
  for (int i = 0; i < 9; ++i) (void)stability_check(d, still());
  auto four = still();
  four.poses.pop_back();
  EXPECT_FALSE(stability_check(d, four));
  EXPECT_FALSE(d.evaluated());
  const auto lines = cap.find("[stability] Inconsistent frame sizes in window");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "[stability] Inconsistent frame sizes in window: expected 5 points, got [5, 5, 5, 5, "
            "5, 5, 5, 5, 5, 4]");
  // Still refused until the window holds only one size again.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(stability_check(d, four)) << i;
  // After the first four-finger frame and the eight in the loop, one five-finger frame is still in
  // the window. This tenth one pushes it out, and the equal sizes can be judged again.
  EXPECT_TRUE(stability_check(d, four));
}

TEST(Constraints, MirroredRangesAndBadIndices) {
  struct Case {
    const char* name;
    std::string_view pose;
    EmfPoseArray frame;
    Handedness side;
    bool holds;
  };
  // Ranges are stated for the left hand; for the right they are negated and their ends swapped.
  // That is why a flat roll of -38 holds on the left but fails on the right, and 38 fails on the
  // left. The pinch cases sit on either side of the 0.05 distance limit. Frames with too few
  // fingers must fail the constraint rather than be read past their end.
  const std::vector<Case> cases{
      {"flat, right, roll -30", "flat_open", frame_of(std::vector<Finger>(5, Finger{{}, -30.0F})),
       Handedness::Right, true},
      {"flat, right, roll -38", "flat_open", frame_of(std::vector<Finger>(5, Finger{{}, -38.0F})),
       Handedness::Right, false},
      {"flat, left, roll -38", "flat_open", frame_of(std::vector<Finger>(5, Finger{{}, -38.0F})),
       Handedness::Left, true},
      {"flat, left, roll 38", "flat_open", frame_of(std::vector<Finger>(5, Finger{{}, 38.0F})),
       Handedness::Left, false},
      {"bend, left, -90", "four_finger_bend_90",
       frame_of(std::vector<Finger>(5, Finger{{}, -90.0F})), Handedness::Left, true},
      {"bend, right, 90", "four_finger_bend_90",
       frame_of(std::vector<Finger>(5, Finger{{}, 90.0F})), Handedness::Right, true},
      {"pinch 0.04", "pinch_index",
       frame_of({Finger{{0, 0, 0}}, Finger{{0.04F, 0, 0}}}), Handedness::Left, true},
      {"pinch 0.06", "pinch_index",
       frame_of({Finger{{0, 0, 0}}, Finger{{0.06F, 0, 0}}}), Handedness::Left, false},
      {"pinch without the finger", "pinch_pinky", frame_of({Finger{}, Finger{}}),
       Handedness::Left, false},
      {"flat with three fingers", "flat_open", frame_of(std::vector<Finger>(3, Finger{})),
       Handedness::Left, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constraints_hold(pose(c.pose).constraints, c.frame, c.side), c.holds) << c.name;
  }
  // Odd constraints: a bad axis fails, as does a position out of range.
  const std::array<PoseConstraint, 1> bad_axis{PositionRange{0, 3, -1.0F, 1.0F}};
  // Axis 3 lies past x, y and z (0 to 2). The range from -1 to 1 would accept every coordinate in
  // this frame, so only the index can cause the refusal.
  EXPECT_FALSE(constraints_hold(bad_axis, still(), Handedness::Left));
  const std::array<PoseConstraint, 1> x_range{PositionRange{0, 0, 0.0F, 0.05F}};
  EXPECT_FALSE(constraints_hold(x_range, still(0.1F), Handedness::Left));
  EXPECT_TRUE(constraints_hold(x_range, still(0.01F), Handedness::Left));
}

// One bad finger out of five is enough to reject the whole frame. An all-zero quaternion is finite
// but describes no rotation, so checking for finite values alone would let it through.
TEST(Constraints, UnsoundFramesAreNeverSound) {
  auto nan_position = still();
  nan_position.poses[3].pose.position[0] = std::numeric_limits<float>::quiet_NaN();
  auto zero_quat = still();
  zero_quat.poses[1].pose.orientation = {0.0F, 0.0F, 0.0F, 0.0F};
  auto inf_quat = still();
  inf_quat.poses[1].pose.orientation.w = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(frame_is_sound(still()));
  EXPECT_FALSE(frame_is_sound(nan_position));
  EXPECT_FALSE(frame_is_sound(zero_quat));
  EXPECT_FALSE(frame_is_sound(inf_quat));
}

// Keeps the order in which the fields are iterated, so comparing the result with a vector fixes
// the order of the fields as well as their names.
std::vector<std::string> field_names(const ExecuteFeedback& fb) {
  std::vector<std::string> out;
  for (const auto& [name, value] : fb.fields) out.push_back(name);
  return out;
}

TEST(PoseFeedback, FingertipDistance) {
  const auto& pinch = pose("pinch_index");
  auto far = pose_feedback(ExecuteFeedback("calibrate"), pinch.constraints,
                           frame_of({Finger{{0, 0, 0}}, Finger{{0.062F, 0, 0}}}), Handedness::Left);
  EXPECT_EQ(field_names(far), (std::vector<std::string>{"diag_dist", "diag_dist_max",
                                                        "diag_dist_error", "diag_metrics_json"}));
  EXPECT_EQ(far.get_f32("diag_dist"), 0.062F);
  EXPECT_EQ(far.get_f32("diag_dist_max"), 0.05F);
  // The error is the excess over the limit: 0.062 - 0.05 = 0.012. It is compared with a tolerance
  // because float subtraction is not exact here.
  EXPECT_NEAR(*far.get_f32("diag_dist_error"), 0.012F, 1e-6F);
  auto metrics = families::glove::calibrate::feedback_metrics(far);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->hints, std::vector<std::string>{"move the two fingertips closer"});

  auto near = pose_feedback(ExecuteFeedback("calibrate"), pinch.constraints,
                            frame_of({Finger{{0, 0, 0}}, Finger{{0.03F, 0, 0}}}), Handedness::Left);
  EXPECT_EQ(near.get_f32("diag_dist_error"), 0.0F);
  // The hint is written even when the error is zero; feedback_metrics is what drops it, as the
  // last check shows. The exact text also fixes the sorted keys and the short form of floats:
  // 0.03F widened to double would print as 0.0299999993 and so on.
  EXPECT_EQ(near.get_text("diag_metrics_json"),
            R"([{"error":0.0,"finger":"thumb","finger_b":"index","hint":"move the two fingertips closer","label":"Fingertip distance","max":0.05,"unit":"m","value":0.03}])");
  EXPECT_TRUE(families::glove::calibrate::feedback_metrics(near)->hints.empty());
}

TEST(PoseFeedback, OrientationRangesPerSide) {
  const auto& bend = pose("four_finger_bend_90");
  auto fingers = std::vector<Finger>(5, Finger{{}, -90.0F});
  // Only the index finger leaves the range of -135 to -45. It falls short of the lower end by 15
  // degrees, which gives the error below and a hint to increase roll.
  fingers[1].roll_deg = -150.0F;
  auto left = pose_feedback(ExecuteFeedback("calibrate"), bend.constraints, frame_of(fingers),
                            Handedness::Left);
  EXPECT_NEAR(*left.get_f32("diag_roll"), -150.0F, 1e-3F);
  EXPECT_EQ(left.get_f32("diag_roll_min"), -135.0F);
  EXPECT_EQ(left.get_f32("diag_roll_max"), -45.0F);
  EXPECT_NEAR(*left.get_f32("diag_roll_error"), 15.0F, 1e-3F);
  auto metrics = families::glove::calibrate::feedback_metrics(left);
  ASSERT_TRUE(metrics);
  std::map<std::string, int> labels;
  for (const auto& m : metrics->metrics) ++labels[*m.label];
  // Three angles for each of four fingers make 12 metrics, although the frame has five fingers.
  EXPECT_EQ(labels, (std::map<std::string, int>{{"Pitch", 4}, {"Roll", 4}, {"Yaw", 4}}));
  EXPECT_EQ(metrics->metrics[0].finger, "index");
  EXPECT_EQ(metrics->metrics[0].hint, "rotate to increase roll");
  EXPECT_EQ(metrics->hints, std::vector<std::string>{"rotate to increase roll"});

  // The same frame is measured again; only the bounds change, from -135 and -45 to 45 and 135.
  auto right = pose_feedback(ExecuteFeedback("calibrate"), bend.constraints, frame_of(fingers),
                             Handedness::Right);
  EXPECT_EQ(right.get_f32("diag_roll_min"), 45.0F);
  EXPECT_EQ(right.get_f32("diag_roll_max"), 135.0F);
}

TEST(PoseFeedback, NothingForMissingFingersOrNoConstraints) {
  const auto& pinch = pose("pinch_pinky");
  auto missing = pose_feedback(ExecuteFeedback("calibrate"), pinch.constraints,
                               frame_of({Finger{}, Finger{}}), Handedness::Left);
  // With the finger absent nothing is added, not even an empty metrics document.
  EXPECT_TRUE(missing.fields.empty());
  auto none = pose_feedback(ExecuteFeedback("calibrate").with_text("state", "collecting"), {},
                            still(), Handedness::Left);
  // Without constraints the feedback passes through with its earlier fields intact.
  EXPECT_EQ(field_names(none), std::vector<std::string>{"state"});
  // A NaN measurement is written as null.
  auto broken = still();
  // The NaN coordinate carries over into the fingertip distance. JSON has no NaN, so null keeps
  // the document parseable.
  broken.poses[0].pose.position[0] = std::numeric_limits<float>::quiet_NaN();
  auto nan = pose_feedback(ExecuteFeedback("calibrate"), pose("pinch_index").constraints, broken,
                           Handedness::Left);
  EXPECT_NE(nan.get_text("diag_metrics_json")->find("\"value\":null"), std::string::npos);
}

// The result follows the order of the pose table, not of the request. A repeated name yields one
// pose, and a name that differs in case matches nothing and is dropped without an error.
TEST(SelectPoses, TableOrderAndExactNames) {
  auto names = [](std::vector<std::string_view> required) {
    std::vector<std::string_view> out;
    for (const auto* p : select_poses(required)) out.push_back(p->name);
    return out;
  };
  EXPECT_EQ(names({"flat_open", "pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky",
                   "four_finger_bend_90"}),
            (std::vector<std::string_view>{"pinch_index", "pinch_middle", "pinch_ring",
                                           "pinch_pinky", "four_finger_bend_90", "flat_open"}));
  EXPECT_EQ(names({"flat_open", "pinch_ring", "pinch_ring"}),
            (std::vector<std::string_view>{"pinch_ring", "flat_open"}));
  EXPECT_TRUE(names({"Flat_Open"}).empty());
  EXPECT_TRUE(names({}).empty());
  const auto all = calibration_poses();
  // The six poses requested above and the two named here make up the whole table. Since selection
  // follows table order, moving a row changes the order of the selected poses.
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[0].name, "thumb_to_index_dip");
  EXPECT_EQ(all[1].name, "index_to_thumb_emf");
}

}  // namespace
}  // namespace kivo::sdk::families::glove::calibrate
