/*
 * Holds the table of calibration poses and decides whether a frame of finger poses fits one of
 * them. constraints_hold dispatches each constraint to the matching holds overload, which checks
 * its indices, measures the frame with a geometry helper and compares the result with the limits.
 * Orientation limits pass through mirrored first, since the table is written for a left hand. The
 * table is built once and handed out as spans and pointers, and nothing here changes it
 * afterwards.
 */
#include "sdk/families/glove/calibrate/poses.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "base/log.hpp"

namespace kivo::sdk::families::glove::calibrate {

namespace {

constexpr std::string_view kTarget = "kivo_sdk::execute::executors::calibrate::poses";
constexpr double kDegrees = 57.29577951308232;

// A named array with static lifetime, because OrientationRpy keeps only a span over it; a
// temporary list would leave that span dangling.
constexpr std::array<std::size_t, 4> kFourFingers{1, 2, 3, 4};

// Both entries must hold: fingertips at most 0.055 m apart, and the Z axes of thumb and index 50
// to 95 degrees apart. Like the arrays below, it must be defined before kPoses and outlive it, as
// the table stores spans.
const std::array<PoseConstraint, 2> kThumbToIndexDip{
    FingertipDistance{0, 1, 0.055F}, FingerAxisAngle{0, 1, 50.0F, 95.0F}};
const std::array<PoseConstraint, 1> kIndexToThumbEmf{FingertipDistance{0, 1, 0.04F}};
const std::array<PoseConstraint, 1> kPinchIndex{FingertipDistance{0, 1, 0.05F}};
const std::array<PoseConstraint, 1> kPinchMiddle{FingertipDistance{0, 2, 0.05F}};
const std::array<PoseConstraint, 1> kPinchRing{FingertipDistance{0, 3, 0.05F}};
const std::array<PoseConstraint, 1> kPinchPinky{FingertipDistance{0, 4, 0.05F}};
// For a right hand the roll range becomes [45, 135] and the yaw range [-40, 35], while pitch stays
// [-38, 50].
const std::array<PoseConstraint, 1> kFourFingerBend{
    OrientationRpy{kFourFingers, Range{-135.0F, -45.0F}, Range{-38.0F, 50.0F},
                   Range{-35.0F, 40.0F}}};
const std::array<PoseConstraint, 1> kFlatOpen{
    OrientationRpy{kFourFingers, Range{-40.0F, 35.0F}, Range{-30.0F, 40.0F},
                   Range{-30.0F, 50.0F}}};

// The row order matters: select_poses returns its matches in this order, whatever the order of the
// names asked for.
const std::array<CalibrationPose, 8> kPoses{{
    {"thumb_to_index_dip", "Thumb vertically pressing index finger DIP base", kThumbToIndexDip},
    {"index_to_thumb_emf", "Index finger vertically pointing to thumb EMF side", kIndexToThumbEmf},
    {"pinch_index", "Index fingertip pinching thumb", kPinchIndex},
    {"pinch_middle", "Middle fingertip pinching thumb", kPinchMiddle},
    {"pinch_ring", "Ring fingertip pinching thumb", kPinchRing},
    {"pinch_pinky", "Pinky fingertip pinching thumb", kPinchPinky},
    {"four_finger_bend_90", "Four fingers bent 90 degrees", kFourFingerBend},
    {"flat_open", "Fingers together, hand flat", kFlatOpen},
}};

struct Quat {
  double x = 0.0, y = 0.0, z = 0.0, w = 1.0;
};

/// The finger's orientation at unit length; identity when it has none.
Quat unit_quat(const core::schema::EmfPoseArray& frame, std::size_t finger) {
  const auto& q = frame.poses[finger].pose.orientation;
  Quat out{q.x, q.y, q.z, q.w};
  const double n = std::sqrt(out.x * out.x + out.y * out.y + out.z * out.z + out.w * out.w);
  if (!(n > 0.0) || !std::isfinite(n)) return Quat{std::nan(""), std::nan(""), std::nan(""), std::nan("")};
  return Quat{out.x / n, out.y / n, out.z / n, out.w / n};
}

// Expects a unit quaternion. For example x = w = 0.7071 with y = z = 0 gives roll atan2(1, 0),
// which is 90 degrees, and zero pitch and yaw.
Rpy rpy_of(const Quat& q) {
  const double roll = std::atan2(2.0 * (q.w * q.x + q.y * q.z), 1.0 - 2.0 * (q.x * q.x + q.y * q.y));
  // Rounding can push the sine slightly past 1 or -1, where asin would return NaN.
  const double s = std::clamp(2.0 * (q.w * q.y - q.z * q.x), -1.0, 1.0);
  const double pitch = std::asin(s);
  const double yaw = std::atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z));
  return Rpy{static_cast<float>(roll * kDegrees), static_cast<float>(pitch * kDegrees),
             static_cast<float>(yaw * kDegrees)};
}

bool in_range(float v, const std::optional<Range>& r) {
  return !r || (v >= r->min && v <= r->max);
}

/// Logs the first angle of `rpy` outside its range; true when all are in.
bool check_rpy(const Rpy& rpy, const std::optional<Range>& roll, const std::optional<Range>& pitch,
               const std::optional<Range>& yaw, const std::string& who, std::string_view kind) {
  const std::array<std::tuple<std::string_view, float, const std::optional<Range>*>, 3> angles{
      {{"roll", rpy.roll, &roll}, {"pitch", rpy.pitch, &pitch}, {"yaw", rpy.yaw, &yaw}}};
  for (const auto& [name, v, range] : angles) {
    // An absent range counts as in range, so the log call below dereferences the range only when
    // there is one.
    if (in_range(v, *range)) continue;
    KIVO_DEBUG(kTarget, "{} failed: {} {}={:.1} not in [{:.1}, {:.1}]", kind, who, name, v,
               (*range)->min, (*range)->max);
    return false;
  }
  return true;
}

// The holds overloads are chosen by the constraint's type in constraints_hold. Each checks its
// indices before measuring, because the geometry helpers index frame.poses unchecked. The side is
// ignored here, as a distance is the same for either hand.
bool holds(const FingertipDistance& c, const core::schema::EmfPoseArray& f, Handedness) {
  const auto len = f.poses.size();
  if (c.a >= len || c.b >= len) {
    KIVO_DEBUG(kTarget, "FingertipDistance: finger index out of range (a={}, b={}, len={})", c.a,
               c.b, len);
    return false;
  }
  const float d = fingertip_distance(f, c.a, c.b);
  if (d > c.max) {
    KIVO_DEBUG(kTarget, "FingertipDistance failed: fingers ({}, {}) dist={:.4}m > max={:.4}m", c.a,
               c.b, d, c.max);
    return false;
  }
  return true;
}

// Every listed finger must be within all three ranges; the first that is not ends the check. An
// empty finger list holds.
bool holds(const OrientationRpy& c, const core::schema::EmfPoseArray& f, Handedness side) {
  for (const auto finger : c.fingers) {
    if (finger >= f.poses.size()) {
      KIVO_DEBUG(kTarget, "OrientationRpy: finger index out of range (finger={}, len={})", finger,
                 f.poses.size());
      return false;
    }
    // Mirroring a hand flips the sign of roll and yaw but not of pitch, so pitch is passed as
    // written.
    if (!check_rpy(orientation_rpy(f, finger), mirrored(c.roll, side), c.pitch,
                   mirrored(c.yaw, side), fmt::format("finger {}", finger), "OrientationRpy")) {
      return false;
    }
  }
  return true;
}

bool holds(const RelativeOrientationRpy& c, const core::schema::EmfPoseArray& f, Handedness side) {
  const auto len = f.poses.size();
  if (c.a >= len || c.b >= len) {
    KIVO_DEBUG(kTarget, "RelativeOrientationRpy: finger index out of range (a={}, b={}, len={})",
               c.a, c.b, len);
    return false;
  }
  // The angles describe b as seen from a, so turning the whole hand leaves them unchanged.
  // Swapping a and b gives the inverse rotation and needs other ranges.
  return check_rpy(relative_rpy(f, c.a, c.b), mirrored(c.roll, side), c.pitch,
                   mirrored(c.yaw, side), fmt::format("({}->{})", c.a, c.b),
                   "RelativeOrientationRpy");
}

bool holds(const FingerAxisAngle& c, const core::schema::EmfPoseArray& f, Handedness) {
  const auto len = f.poses.size();
  if (c.a >= len || c.b >= len) {
    KIVO_DEBUG(kTarget, "FingerAxisAngle: finger index out of range (a={}, b={}, len={})", c.a,
               c.b, len);
    return false;
  }
  const float angle = finger_axis_angle(f, c.a, c.b);
  if (angle < c.min || angle > c.max) {
    KIVO_DEBUG(kTarget, "FingerAxisAngle failed: ({}->{}) angle={:.1} not in [{:.1}, {:.1}]", c.a,
               c.b, angle, c.min, c.max);
    return false;
  }
  return true;
}

bool holds(const PositionRange& c, const core::schema::EmfPoseArray& f, Handedness) {
  // The axis is checked along with the finger, since it indexes the position directly and only 0
  // to 2 name a coordinate.
  if (c.finger >= f.poses.size() || c.axis > 2) {
    KIVO_DEBUG(kTarget, "PositionRange: index out of range (finger={}, axis={}, len={})", c.finger,
               c.axis, f.poses.size());
    return false;
  }
  const float v = f.poses[c.finger].pose.position[c.axis];
  if (v < c.min || v > c.max) {
    KIVO_DEBUG(kTarget, "PositionRange failed: finger {} axis {} val={:.4} not in [{:.4}, {:.4}]",
               c.finger, c.axis, v, c.min, c.max);
    return false;
  }
  return true;
}

}  // namespace

std::span<const CalibrationPose> calibration_poses() { return kPoses; }

// The pointers lead into the static table, so they stay valid while the program runs. A name
// without a row is left out silently: fewer results than distinct names asked for means that some
// are unknown.
std::vector<const CalibrationPose*> select_poses(std::span<const std::string_view> required) {
  const std::set<std::string_view> wanted(required.begin(), required.end());
  std::vector<const CalibrationPose*> out;
  for (const auto& pose : kPoses) {
    if (wanted.contains(pose.name)) out.push_back(&pose);
  }
  return out;
}

std::string_view finger_name(std::size_t index) {
  static constexpr std::array<std::string_view, 5> kNames{"thumb", "index", "middle", "ring",
                                                          "pinky"};
  return index < kNames.size() ? kNames[index] : "unknown";
}

// A frame without poses passes, because all_of is true for an empty range; the finger index checks
// in holds reject such a frame later.
bool frame_is_sound(const core::schema::EmfPoseArray& frame) {
  return std::ranges::all_of(frame.poses, [](const core::schema::EmfPose& p) {
    const auto& q = p.pose.orientation;
    const bool position = std::ranges::all_of(p.pose.position, [](float v) { return std::isfinite(v); });
    const bool finite = std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) &&
                        std::isfinite(q.w);
    // A zero quaternion describes no rotation and cannot be scaled to unit length.
    const bool nonzero = q.x != 0.0F || q.y != 0.0F || q.z != 0.0F || q.w != 0.0F;
    return position && finite && nonzero;
  });
}

// Both indices must be below frame.poses.size(); the same goes for the other helpers that take
// finger indices.
float fingertip_distance(const core::schema::EmfPoseArray& frame, std::size_t a, std::size_t b) {
  const auto& pa = frame.poses[a].pose.position;
  const auto& pb = frame.poses[b].pose.position;
  const float dx = pa[0] - pb[0];
  const float dy = pa[1] - pb[1];
  const float dz = pa[2] - pb[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

Rpy orientation_rpy(const core::schema::EmfPoseArray& frame, std::size_t finger) {
  return rpy_of(unit_quat(frame, finger));
}

Rpy relative_rpy(const core::schema::EmfPoseArray& frame, std::size_t a, std::size_t b) {
  const Quat p = unit_quat(frame, a);
  const Quat q = unit_quat(frame, b);
  // conj(p) * q
  const Quat c{-p.x, -p.y, -p.z, p.w};
  // The Hamilton product written out, with c as the left factor; the order matters, since
  // quaternion products do not commute. Equal orientations give (0, 0, 0, 1) and so three zero
  // angles; rolls of 30 and 90 degrees give a relative roll of 60.
  const Quat r{c.w * q.x + c.x * q.w + c.y * q.z - c.z * q.y,
               c.w * q.y - c.x * q.z + c.y * q.w + c.z * q.x,
               c.w * q.z + c.x * q.y - c.y * q.x + c.z * q.w,
               c.w * q.w - c.x * q.x - c.y * q.y - c.z * q.z};
  return rpy_of(r);
}

float finger_axis_angle(const core::schema::EmfPoseArray& frame, std::size_t a, std::size_t b) {
  // The third column of the rotation matrix, which is where the quaternion takes (0, 0, 1).
  // Identity keeps (0, 0, 1) and a roll of 90 degrees gives (0, -1, 0); their dot product is 0, so
  // the angle is 90.
  const auto z_axis = [](const Quat& q) {
    return std::array<double, 3>{2.0 * (q.x * q.z + q.w * q.y), 2.0 * (q.y * q.z - q.w * q.x),
                                 1.0 - 2.0 * (q.x * q.x + q.y * q.y)};
  };
  const auto za = z_axis(unit_quat(frame, a));
  const auto zb = z_axis(unit_quat(frame, b));
  const double dot = za[0] * zb[0] + za[1] * zb[1] + za[2] * zb[2];
  // The clamp keeps acos in its domain when rounding takes the dot product of nearly parallel axes
  // past 1. The result lies in 0 to 180 degrees and has no sign, so swapping a and b changes
  // nothing.
  return static_cast<float>(std::acos(std::clamp(dot, -1.0, 1.0)) * kDegrees);
}

std::optional<Range> mirrored(std::optional<Range> range, Handedness side) {
  if (!range || side == Handedness::Left) return range;
  // Negation reverses the order, so the ends swap: [-40, 35] becomes [-35, 40]. Without the swap
  // min would exceed max and no angle would fit.
  return Range{-range->max, -range->min};
}

// An empty constraint list holds for any frame.
bool constraints_hold(std::span<const PoseConstraint> constraints,
                      const core::schema::EmfPoseArray& frame, Handedness side) {
  return std::ranges::all_of(constraints, [&](const PoseConstraint& c) {
    return std::visit([&](const auto& k) { return holds(k, frame, side); }, c);
  });
}

}  // namespace kivo::sdk::families::glove::calibrate
