/*
 * Checks evaluate_poses by a round trip: the fixture model is written out as a URDF file,
 * observations are computed from the same model at known angles, and the evaluation that loads the
 * file must find almost no error. The first test also rebuilds the weighted cost from the separate
 * cost terms, which depend on the pose name. The second covers empty input, a file that cannot be
 * loaded, joints beyond their limits and lists of unequal length.
 */
#include "telvar/algo/evaluate.hpp"

#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/support.hpp"
#include "telvar/api/calibrate.hpp"
#include "telvar/api/urdf_template.hpp"
#include "telvar/internal_error.hpp"
#include "telvar/tests/calib_recording.hpp"
#include "telvar/tests/hand_urdf_fixture.hpp"

namespace kivo::telvar::algo {
namespace {

using cost::CalibPose;
constexpr double kDeg = 180.0 / std::numbers::pi;
const cost::CostWeights kW = api::kCalibrationWeightsDefault;

class EvaluateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-zero transmitter pose and coil orientations: every transform counts.
    model_ = fixture::hand_model();
    auto text = api::patch_urdf_template(model_);
    // A fatal failure in SetUp keeps the test body from running without a URDF.
    ASSERT_TRUE(text.has_value());
    path_ = (dir_.path() / "hand.urdf").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test reads it.
    std::ofstream(path_) << *text;
  }

  // Leaves the pose without reference angles; a test that needs them sets them afterwards. The
  // name matters because it selects the extra cost terms and the pinch distance.
  CalibPose observed(const std::string& name, const std::vector<double>& theta) const {
    CalibPose pose;
    pose.name = name;
    for (std::size_t k = 0; k < 5; ++k) {
      pose.observations.push_back(finger_fk(model_, k, theta_slice(k, theta)).frames[5]);
    }
    return pose;
  }

  std::vector<double> random_theta(std::mt19937& rng) const {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> theta;
    for (std::size_t k = 0; k < 5; ++k) {
      // Drawn inside each joint's own range and appended finger by finger, which yields the flat
      // 21-value order that theta_slice expects.
      for (const JointRange& r : limits_[k]) theta.push_back(r.lower + (r.upper - r.lower) * u(rng));
    }
    return theta;
  }

  kivo::testing::TempDir dir_;
  std::string path_;
  HandModel model_;
  JointLimits limits_ = joint_limits::default_limits();
};

TEST_F(EvaluateTest, PatchedUrdfReproducesTheModel) {
  // A fixed seed keeps the drawn angles the same from run to run.
  std::mt19937 rng(42);
  std::vector<CalibPose> poses;
  std::vector<std::vector<double>> thetas;
  // One name for each set of cost terms; the last matches none of them.
  for (const char* name : {"palmFlat", "pinchLoop_ring", "tableTop", "anything"}) {
    thetas.push_back(random_theta(rng));
    poses.push_back(observed(name, thetas.back()));
  }
  auto evals = evaluate_poses(path_, model_, poses, thetas, kW, limits_);
  ASSERT_TRUE(evals.has_value()) << evals.error();
  ASSERT_EQ(evals->size(), 4U);
  for (std::size_t p = 0; p < poses.size(); ++p) {
    const PoseEval& e = (*evals)[p];
    EXPECT_EQ(e.name, poses[p].name);
    for (std::size_t f = 0; f < 5; ++f) {
      const FingerEval& fe = e.fingers[f];
      EXPECT_EQ(fe.finger, kFingerNames[f]);
      // Not compared with zero, since the observation and the loaded chain are computed separately
      // and the model has passed through text in between.
      EXPECT_LT(fe.position_error_mm, 1e-5) << p << " " << f;
      EXPECT_LT(fe.rotation_error_deg, 1e-5) << p << " " << f;
      EXPECT_EQ(fe.angles_deg.size(), theta_length(f));
      EXPECT_NEAR(fe.angles_deg[0], thetas[p][theta_offset(f)] * kDeg, 1e-12);
      // Absent even for palmFlat, because observed() sets no reference.
      EXPECT_FALSE(fe.reference_deg.has_value());
    }
    EXPECT_LT(e.pos_rms_mm, 1e-5);
    EXPECT_LT(e.rot_rms_deg, 1e-5);
    EXPECT_EQ(e.pinch_distance_mm.has_value(), poses[p].name == "pinchLoop_ring");
  }
  // Finger 3 is the ring finger named by the pose.
  EXPECT_NEAR(*(*evals)[1].pinch_distance_mm, fixture::pinch_gap(model_, thetas[1], 3), 1e-6);

  // Weighted cost by pose name.
  const auto& t0 = thetas[0];
  // A palmFlat pose without a reference is still pulled towards zero angles in the cost, although
  // no reference is reported for it.
  const std::vector<double> zeros(21, 0.0);
  EXPECT_NEAR((*evals)[0].weighted_cost,
              cost::pose_cost(model_, poses[0].observations, t0, std::span<const double>(zeros), kW)
                      .total +
                  cost::coplanar_cost(model_, t0, kW.sigma_coplanar) +
                  cost::orientation_cost(model_, t0, kW.sigma_orientation) +
                  cost::mcp_x_zero_cost(model_, t0, kW.sigma_mcp_x_zero),
              1e-9);
  EXPECT_NEAR((*evals)[1].weighted_cost,
              cost::pose_cost(model_, poses[1].observations, thetas[1], std::nullopt, kW).total +
                  cost::pinch_contact_cost(model_, thetas[1], 3, kW.sigma_contact),
              1e-9);
  EXPECT_NEAR((*evals)[2].weighted_cost,
              cost::pose_cost(model_, poses[2].observations, thetas[2], std::nullopt, kW).total +
                  cost::tabletop_theta_cost(thetas[2], kW.sigma_tabletop_theta) +
                  cost::mcp_x_zero_cost(model_, thetas[2], kW.sigma_mcp_x_zero),
              1e-9);
  // An unknown name adds no term, and the observations fit the angles, so nothing is left.
  EXPECT_NEAR((*evals)[3].weighted_cost, 0.0, 1e-9);
}

TEST_F(EvaluateTest, EdgeCases) {
  // No poses: an empty list, but only once the chain has loaded.
  auto none = evaluate_poses(path_, model_, {}, {}, kW, limits_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto broken = evaluate_poses((dir_.path() / "absent.urdf").string(), model_, {}, {}, kW, limits_);
  ASSERT_FALSE(broken.has_value());
  // The message is fixed and does not name the file.
  EXPECT_EQ(broken.error(), "URDF load failed in evaluate_poses");

  // Below-limit joints: thumb mcp, not the abduction joints.
  std::vector<double> theta{0.0, 0.2, 0.0, limits_[0][3].lower - 0.1, 0.3};
  // The second value of each group is an abduction angle, set 0.2 below the limit of finger 1. The
  // other three stay at 0.3, so these fingers should report nothing.
  for (int k = 0; k < 4; ++k) theta.insert(theta.end(), {0.3, limits_[1][1].lower - 0.2, 0.3, 0.3});
  // Going above an upper limit must not be counted either.
  theta[theta_offset(2) + 1] = limits_[2][1].upper + 0.3;
  CalibPose pose = observed("palmFlat", theta);
  pose.theta_ref = std::vector<double>(21, 0.1);
  // Rotations: identical for the thumb, 180 degrees apart for the index.
  pose.observations[1].rotation =
      pose.observations[1].rotation * Eigen::AngleAxisd(std::numbers::pi, Vec3::UnitY());
  auto evals = evaluate_poses(path_, model_, std::vector<CalibPose>{pose},
                              std::vector<std::vector<double>>{theta}, kW, limits_);
  ASSERT_TRUE(evals.has_value());
  const PoseEval& e = evals->front();
  EXPECT_EQ(e.fingers[0].below_limit, std::vector<std::size_t>{3});
  for (std::size_t f = 1; f < 5; ++f) EXPECT_TRUE(e.fingers[f].below_limit.empty()) << f;
  EXPECT_EQ(e.hyperext_count, 1U);
  // The figure is the joint angle itself in degrees, not how far it lies below the limit.
  EXPECT_NEAR(e.min_hyperext_deg, theta[3] * kDeg, 1e-12);
  EXPECT_LT(e.fingers[0].rotation_error_deg, 1e-6);
  EXPECT_NEAR(e.fingers[1].rotation_error_deg, 180.0, 1e-4);
  EXPECT_FALSE(e.pinch_distance_mm.has_value());
  ASSERT_TRUE(e.fingers[2].reference_deg.has_value());
  // The reference is converted to degrees as well: 0.1 rad is about 5.73.
  EXPECT_NEAR((*e.fingers[2].reference_deg)[0], 0.1 * kDeg, 1e-12);

  // A violating joint with a positive angle leaves the smallest angle at 0.
  std::vector<double> flexed = theta;
  // Brings the thumb back within its range, so that the ring joint is the only violation left.
  flexed[3] = 0.3;
  // 0.005 rad is about 0.29 degrees: below the limit, yet positive.
  flexed[theta_offset(3) + 2] = 0.005;  // ring pip below its 0.5 degree limit
  auto positive = evaluate_poses(path_, model_, std::vector<CalibPose>{observed("x", flexed)},
                                 std::vector<std::vector<double>>{flexed}, kW, limits_);
  ASSERT_TRUE(positive.has_value());
  EXPECT_EQ(positive->front().hyperext_count, 1U);
  EXPECT_EQ(positive->front().fingers[3].below_limit, std::vector<std::size_t>{2});
  EXPECT_EQ(positive->front().min_hyperext_deg, 0.0);

  // Fewer angle lists than poses is a caller's bug.
  EXPECT_THROW((void)evaluate_poses(path_, model_, std::vector<CalibPose>{pose}, {}, kW, limits_),
               InternalError);
}

}  // namespace
}  // namespace kivo::telvar::algo
