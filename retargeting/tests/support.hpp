/*
 * Shared helpers for the retargeting tests: the list of built-in hands, a way to build an
 * optimizer for one of them, random poses and motions, and keypoint evaluation. Tests loop over
 * kBuiltins or index into it, pass the entry to builtin_optimizer, and draw joint angles from
 * Random within that model's limits.
 */
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "retargeting/robot.hpp"
#include "retargeting/topo_optimizer.hpp"

namespace kivo::retargeting::test {

struct Builtin {
  HandModel model;
  HandSide side;
  const char* name;
};

// Tests also pick entries by index, so reordering the list changes which hand they run on.
inline constexpr Builtin kBuiltins[] = {
    {HandModel::KivoHand, HandSide::Left, "kivo_hand/left"},
    {HandModel::KivoHand, HandSide::Right, "kivo_hand/right"},
    {HandModel::KivoHand2, HandSide::Left, "kivo_hand_2/left"},
    {HandModel::KivoHand2, HandSide::Right, "kivo_hand_2/right"},
};

inline TopoOptimizer builtin_optimizer(const Builtin& b) {
  auto opt = TopoOptimizer::build_builtin(b.model, b.side);
  // EXPECT_TRUE records the message but does not stop; on a failed build the value() call below
  // then throws, so no caller receives an unusable optimizer.
  EXPECT_TRUE(opt) << (opt ? "" : opt.error().message());
  return std::move(opt).value();
}

/// A seeded generator whose seed is printed with every failure in scope.
class Random {
 public:
  // The generator is seeded from seed_, which works because seed_ is declared before gen_ and
  // members are initialized in declaration order.
  Random() : seed_(std::random_device{}()), gen_(seed_) {}
  std::uint64_t seed() const { return seed_; }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen_); }
  JointVector joints_within(const RobotModel& m) {
    JointVector q;
    for (std::size_t j = 0; j < kJointCount; ++j) {
      q[static_cast<Eigen::Index>(j)] = uniform(m.joint_limits[j].first, m.joint_limits[j].second);
    }
    return q;
  }
  Eigen::Isometry3d rigid_motion() {
    Eigen::Quaterniond r(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1));
    // toRotationMatrix expects a unit quaternion, and four independent draws are not one.
    r.normalize();
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    t.linear() = r.toRotationMatrix();
    t.translation() = Eigen::Vector3d(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1));
    return t;
  }
  std::string trace() const { return "seed " + std::to_string(seed_); }

 private:
  std::uint64_t seed_;
  std::mt19937_64 gen_;
};

/// The optimizer's 21 robot keypoints at q.
inline Keypoints robot_keypoints(const TopoOptimizer& opt, const JointVector& q) {
  KeypointBuffers b;
  opt.robot_keypoints(q, b);
  Keypoints out;
  for (std::size_t i = 0; i < kKeypointCount; ++i) out[i] = b.positions[i];
  return out;
}

}  // namespace kivo::retargeting::test
