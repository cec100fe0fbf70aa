#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kivo::telvar::algo {

/// One joint's range in radians.
struct JointRange {
  double lower = 0.0;
  double upper = 0.0;
  bool operator==(const JointRange&) const = default;
};

/// Five lists in finger order (thumb first), one range per joint in `theta` order.
using JointLimits = std::vector<std::vector<JointRange>>;

namespace joint_limits {

/// The built-in human-hand table in degrees, as stored.
extern const char* const kDefaultJointLimitsJson;

/// The built-in table in radians; the four fingers share one list.
JointLimits default_limits();

/// Same reading applied to another text (for checking the table's rules);
/// throws `InternalError` on a missing member or a non-number.
JointLimits limits_from_json(const char* text);

}  // namespace joint_limits

namespace mirror {

/// The table of the other hand: joints whose axis the XZ mirror reverses
/// swap and negate their range. Throws `InternalError` for a finger with
/// more joints than the flip table knows.
JointLimits mirror_joint_limits(const JointLimits& limits);

/// One finger's angles as the other hand has them: the angles of the joints
/// whose axis the XZ mirror reverses change sign. Throws `InternalError` for
/// more angles than the flip table knows.
std::vector<double> mirror_finger_angles(std::size_t finger, std::span<const double> angles);

}  // namespace mirror

}  // namespace kivo::telvar::algo
