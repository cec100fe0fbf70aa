#pragma once

#include <cstddef>
#include <span>

#include "telvar/algo/geometry.hpp"

namespace kivo::telvar::algo {

/// Geometric Jacobian of one finger: rows (linear, angular), one column per
/// movable joint, at most five (the QP's size).
using FingerJacobian = Eigen::Matrix<double, 6, Eigen::Dynamic, 0, 6, 5>;

/// What the IK step needs of a hand's finger chains, so that the same solver
/// runs on a URDF chain and on the parametric model.
class FingerKinematics {
 public:
  virtual ~FingerKinematics() = default;
  /// Movable joints of the finger's chain.
  virtual std::size_t finger_dof(std::size_t finger) const = 0;
  /// Writes the first min(angles, dof) joint positions; the rest keep theirs.
  virtual void set_angles(std::size_t finger, std::span<const double> angles) = 0;
  /// Pose of the finger's receiver coil in the root frame.
  virtual Rigid coil_pose(std::size_t finger) const = 0;
  /// Jacobian at the current positions (columns for at most five joints)
  /// and the chain's end pose.
  virtual void jacobian(std::size_t finger, FingerJacobian& out, Rigid& end) const = 0;
};

}  // namespace kivo::telvar::algo
