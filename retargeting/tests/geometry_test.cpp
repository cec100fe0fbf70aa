/*
 * Checks the built-in hand models against three geometric facts: a left hand mirrors its right
 * hand, a hand's own keypoints come back from preprocessing unchanged up to the wrist shift, and
 * bending a finger joint moves the fingertip towards the palm. Poses come from a seeded source
 * whose trace is attached to failures, or from constant joint vectors in the bend test. The tests
 * share no state, as each builds its own optimizers.
 */
#include <string>

#include <gtest/gtest.h>

#include "retargeting/tests/support.hpp"

namespace kivo::retargeting {
namespace {

using test::Random;

// The right-hand link name of a left-hand one.
std::string right_name(const std::string& left) {
  if (left.starts_with("left_")) return "right_" + left.substr(5);
  // Without the long prefix, the first two characters are dropped unchecked, so "l_wrist" becomes
  // "r_wrist".
  return "r_" + left.substr(2);
}

TEST(BuiltinGeometry, LeftIsMirrorOfRight) {
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  for (HandModel model : {HandModel::KivoHand, HandModel::KivoHand2}) {
    const TopoOptimizer left = test::builtin_optimizer({model, HandSide::Left, "left"});
    const TopoOptimizer right = test::builtin_optimizer({model, HandSide::Right, "right"});
    // y -> -y for the first hand, x -> -x for the second.
    const Eigen::Vector3d mirror = model == HandModel::KivoHand ? Eigen::Vector3d(1, -1, 1)
                                                                 : Eigen::Vector3d(-1, 1, 1);
    FkBuffers fl, fr;
    for (int trial = 0; trial < 10; ++trial) {
      // The same joint vector goes to both hands, so mirrored joints must also agree in order and
      // sign.
      const JointVector q = rnd.joints_within(left.model);
      left.model.forward_kinematics(q, fl);
      right.model.forward_kinematics(q, fr);
      for (std::size_t l = 0; l < left.model.link_names.size(); ++l) {
        // Matched by name, so the two models need not list their links in the same order.
        const std::uint32_t r = *right.model.link_index(right_name(left.model.link_names[l]));
        const Eigen::Vector3d expected = fr.links[r].translation.cwiseProduct(mirror);
        EXPECT_LT((fl.links[l].translation - expected).cwiseAbs().maxCoeff(), 1e-9)
            << left.model.link_names[l];
      }
    }
  }
}

TEST(BuiltinGeometry, OwnKeypointsSurvivePreprocessing) {
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  for (const test::Builtin& b : test::kBuiltins) {
    const TopoOptimizer opt = test::builtin_optimizer(b);
    for (int trial = 0; trial < 10; ++trial) {
      const Keypoints robot = test::robot_keypoints(opt, rnd.joints_within(opt.model));
      const Eigen::Isometry3d motion = rnd.rigid_motion();
      Keypoints moved;
      for (std::size_t i = 0; i < kKeypointCount; ++i) moved[i] = motion * robot[i];
      auto p = preprocess_keypoints(opt, moved);
      ASSERT_TRUE(p) << p.error().message();
      for (std::size_t i = 0; i < kKeypointCount; ++i) {
        // Only the wrist shift may remain, which requires the frame preprocessing builds to line
        // up with the model's own base axes.
        EXPECT_LT(((*p)[i] - (robot[i] - robot[0])).cwiseAbs().maxCoeff(), 1e-9)
            << b.name << " keypoint " << i;
      }
    }
  }
}

TEST(BuiltinGeometry, FlexionBendsTowardPalm) {
  for (const test::Builtin& b : test::kBuiltins) {
    const TopoOptimizer opt = test::builtin_optimizer(b);
    const bool second = b.model == HandModel::KivoHand2;
    const Eigen::Vector3d palm = second ? Eigen::Vector3d(0, -1, 0) : Eigen::Vector3d(1, 0, 0);
    for (double base : {0.0, 0.4}) {
      const JointVector q = JointVector::Constant(base);
      const Keypoints before = test::robot_keypoints(opt, q);
      for (std::size_t f = 1; f < 5; ++f) {
        for (std::size_t r : {0u, 2u, 3u}) {  // the flexion joints of a finger
          JointVector stepped = q;
          // Finger 1 with r = 2 steps joint 6 and watches keypoint 8, its tip; keypoints run one
          // ahead of joints because keypoint 0 is the wrist.
          stepped[static_cast<Eigen::Index>(4 * f + r)] += 0.05;
          const Keypoints after = test::robot_keypoints(opt, stepped);
          EXPECT_GT((after[4 * f + 4] - before[4 * f + 4]).dot(palm), 0.0)
              << b.name << " joint " << 4 * f + r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivo::retargeting
