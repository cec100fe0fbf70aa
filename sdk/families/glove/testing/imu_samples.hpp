#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "core/schema/records.hpp"

/// Test support: raw IMU samples as the glove sends them, and rotations
/// written as plain double matrices, so that tests check quaternions against
/// geometry rather than against the code's own formulas.
namespace kivo::sdk::families::glove::testing {

using Mat3 = std::array<std::array<double, 3>, 3>;

/// A raw sample: identity orientation, -1.0 as orientation covariance
/// element 0 (no estimate), the given gyro (rad/s) and acceleration (m/s²).
inline core::schema::ImuData raw_imu(std::uint32_t seq, std::uint64_t timestamp_us,
                                     core::schema::Vector3F64 gyro,
                                     core::schema::Vector3F64 accel) {
  core::schema::ImuData s;
  s.header = {seq, timestamp_us, "imu"};
  s.orientation = {0.0, 0.0, 0.0, 1.0};
  s.orientation_covariance[0] = -1.0;
  s.angular_velocity = gyro;
  s.linear_acceleration = accel;
  return s;
}

inline Mat3 rot_x(double a) {
  return {{{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}}};
}
inline Mat3 rot_y(double a) {
  return {{{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}}};
}
inline Mat3 rot_z(double a) {
  return {{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}};
}
inline Mat3 operator*(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}
/// R = Rz(yaw)·Ry(pitch)·Rx(roll).
inline Mat3 rot_rpy(double roll, double pitch, double yaw) {
  return rot_z(yaw) * rot_y(pitch) * rot_x(roll);
}

/// The rotation matrix of a unit quaternion (x, y, z, w).
template <class T>
Mat3 matrix_of(const core::schema::Quaternion<T>& q) {
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
           {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
           {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}}};
}

/// Largest element-wise difference of two matrices.
inline double max_diff(const Mat3& a, const Mat3& b) {
  double d = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) d = std::fmax(d, std::fabs(a[i][j] - b[i][j]));
  return d;
}

}  // namespace kivo::sdk::families::glove::testing
