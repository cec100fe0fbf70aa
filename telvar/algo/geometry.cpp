/*
 * Builds rotation matrices from an axis and angle or from roll, pitch and yaw, and recovers the
 * three angles from a matrix. Angles are in radians throughout.
 */
#include "telvar/algo/geometry.hpp"

#include <cmath>
#include <numbers>

namespace kivo::telvar::algo {

// The axis must have unit length, since the formula does not normalise it and another length would
// give a matrix that is no rotation.
Mat3 axis_rotation(const Vec3& axis, double angle) {
  if (angle == 0.0) return Mat3::Identity();
  const double s = std::sin(angle);
  const double c = std::cos(angle);
  const Mat3 k = skew(axis);
  return Mat3::Identity() + s * k + (1.0 - c) * (k * k);
}

Mat3 rot_x(double angle) {
  if (angle == 0.0) return Mat3::Identity();
  const double s = std::sin(angle);
  const double c = std::cos(angle);
  Mat3 m;
  m << 1.0, 0.0, 0.0, 0.0, c, -s, 0.0, s, c;
  return m;
}

Mat3 rot_y(double angle) {
  if (angle == 0.0) return Mat3::Identity();
  const double s = std::sin(angle);
  const double c = std::cos(angle);
  Mat3 m;
  m << c, 0.0, s, 0.0, 1.0, 0.0, -s, 0.0, c;
  return m;
}

Mat3 rot_z(double angle) {
  if (angle == 0.0) return Mat3::Identity();
  const double s = std::sin(angle);
  const double c = std::cos(angle);
  Mat3 m;
  m << c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0;
  return m;
}

Mat3 rpy_to_matrix(const Vec3& rpy) { return rot_z(rpy.z()) * rot_y(rpy.y()) * rot_x(rpy.x()); }

Vec3 matrix_to_rpy(const Mat3& r) {
  const double r20 = r(2, 0);
  // R20 equals -sin(pitch). Away from the poles cos(pitch) is positive, so dividing by it keeps
  // the quadrant atan2 sees.
  if (std::fabs(r20) < 1.0) {
    const double pitch = -std::asin(r20);
    const double cp = std::cos(pitch);
    return {std::atan2(r(2, 1) / cp, r(2, 2) / cp), pitch, std::atan2(r(1, 0) / cp, r(0, 0) / cp)};
  }
  // With pitch at +90 degrees and yaw 0, the top row is (0, sin(roll), cos(roll)), which yields
  // roll directly.
  if (r20 <= -1.0) return {std::atan2(r(0, 1), r(0, 2)), std::numbers::pi / 2.0, 0.0};
  return {-std::atan2(r(0, 1), -r(0, 2)), -std::numbers::pi / 2.0, 0.0};
}

}  // namespace kivo::telvar::algo
