/*
 * Generates repeatable input for the solver benchmarks: sines drive the joint angles and forward
 * kinematics turns them into coil poses, so each pose is one the model can reach.
 */
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include <Eigen/Geometry>

#include "telvar/algo/hand_chain.hpp"
#include "telvar/algo/hand_model.hpp"
#include "telvar/api/solve_ik.hpp"

namespace kivo::telvar::bench {

using FingerFrame = std::array<api::FingerPose, 5>;

/// A hand opening and closing inside the joint limits, at 120 Hz motion: the
/// five coil poses of each frame, from the model's own forward kinematics.
inline std::vector<FingerFrame> finger_frames(const algo::HandModel& model, int count) {
  const algo::JointLimits limits = algo::joint_limits::default_limits();
  std::vector<FingerFrame> out;
  for (int k = 0; k < count; ++k) {
    FingerFrame poses;
    for (std::size_t f = 0; f < 5; ++f) {
      std::vector<double> angles;
      for (std::size_t j = 0; j < limits[f].size(); ++j) {
        const double mid = 0.5 * (limits[f][j].lower + limits[f][j].upper);
        // Only 0.4 of the range either side of the middle is used: limits 0 and 1 give angles from
        // 0.1 to 0.9.
        const double half = 0.4 * (limits[f][j].upper - limits[f][j].lower);
        // Each finger and joint has its own speed, so they drift out of step: joint 0 of finger 4
        // runs 2.2 times as fast as that of finger 0.
        angles.push_back(mid + half * std::sin(0.05 * k * (1.0 + 0.3 * f + 0.1 * j)));
      }
      const algo::Frame coil = algo::finger_fk(model, f, angles).frames[5];
      const Eigen::Quaterniond q(coil.rotation);
      for (int i = 0; i < 3; ++i) {
        poses[f].position[static_cast<std::size_t>(i)] =
            static_cast<float>(coil.position[i] / 1000.0);
      }
      // Stored as x, y, z, w; Eigen's four-number constructor takes w first.
      poses[f].orientation = {static_cast<float>(q.x()), static_cast<float>(q.y()),
                              static_cast<float>(q.z()), static_cast<float>(q.w())};
    }
    out.push_back(poses);
  }
  return out;
}

}  // namespace kivo::telvar::bench
