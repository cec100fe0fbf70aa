/*
 * Computes a finger's coil pose and Jacobian from the chain that the last set_angles call for that
 * finger stored, so set_angles has to run first.
 */
#include "telvar/algo/model_kinematics.hpp"

#include <algorithm>

#include "telvar/internal_error.hpp"

namespace kivo::telvar::algo {

std::size_t ModelFingerKinematics::finger_dof(std::size_t finger) const {
  return theta_length(checked_finger(finger));
}

void ModelFingerKinematics::set_angles(std::size_t finger, std::span<const double> angles) {
  std::vector<double>& current = angles_[checked_finger(finger)];
  // A short list leaves the remaining angles as they were: two values for a four-joint finger
  // change joints 0 and 1 only. Extra values are ignored.
  std::copy_n(angles.begin(), std::min(angles.size(), current.size()), current.begin());
  chains_[finger] = finger_fk(model_, finger, current);
}

Rigid ModelFingerKinematics::coil_pose(std::size_t finger) const {
  const auto& chain = chains_[checked_finger(finger)];
  if (!chain) throw InternalError("set_angles must be called before end_pose");
  return {chain->frames[5].rotation, chain->frames[5].position};
}

void ModelFingerKinematics::jacobian(std::size_t finger, FingerJacobian& out, Rigid& end) const {
  const auto& chain = chains_[checked_finger(finger)];
  if (!chain) throw InternalError("set_angles must be called before jacobian");
  const Frame& coil = chain->frames[5];
  const Eigen::Index dof = chain->joint_axes.cols();
  out.resize(6, dof);
  for (Eigen::Index j = 0; j < dof; ++j) {
    const Vec3 a = chain->joint_axes.col(j);
    // Velocity of the coil point per unit joint rate; the lever arm runs from the joint's origin
    // to the coil.
    out.block<3, 1>(0, j) = a.cross(coil.position - chain->joint_origins.col(j));
    out.block<3, 1>(3, j) = a;
  }
  end = {coil.rotation, coil.position};
}

}  // namespace kivo::telvar::algo
