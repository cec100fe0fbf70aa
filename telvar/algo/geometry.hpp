#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

/// Small rigid-body helpers shared by the hand model, the URDF chain and the
/// IK step. Every roll, pitch, yaw triple means R = Rz(yaw) * Ry(pitch) * Rx(roll).
namespace kivo::telvar::algo {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

/// A rigid transform: x -> rotation * x + translation.
struct Rigid {
  Mat3 rotation = Mat3::Identity();
  Vec3 translation = Vec3::Zero();

  static Rigid identity() { return {}; }
  static Rigid from_translation(const Vec3& t) { return {Mat3::Identity(), t}; }

  Rigid operator*(const Rigid& other) const {
    return {rotation * other.rotation, rotation * other.translation + translation};
  }
  Vec3 operator*(const Vec3& point) const { return rotation * point + translation; }
  Rigid inverse() const {
    Mat3 rt = rotation.transpose();
    return {rt, -(rt * translation)};
  }
};

/// Rotation about the unit `axis` by `angle` (Rodrigues); exactly 0 gives
/// the identity.
Mat3 axis_rotation(const Vec3& axis, double angle);
Mat3 rot_x(double angle);
Mat3 rot_y(double angle);
Mat3 rot_z(double angle);

/// R = Rz(yaw) * Ry(pitch) * Rx(roll).
Mat3 rpy_to_matrix(const Vec3& rpy);
/// Roll, pitch, yaw of a rotation matrix; at the poles (|R20| >= 1) yaw is 0
/// and roll carries the remaining turn.
Vec3 matrix_to_rpy(const Mat3& r);

/// Transform "from rpy and pos": [R(rpy) pos; 0 1].
inline Rigid rigid_from_rpy(const Vec3& rpy, const Vec3& pos) { return {rpy_to_matrix(rpy), pos}; }

/// The cross-product matrix [v]x.
inline Mat3 skew(const Vec3& v) {
  Mat3 m;
  m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return m;
}

}  // namespace kivo::telvar::algo
