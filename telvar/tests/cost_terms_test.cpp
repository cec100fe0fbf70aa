/*
 * Checks the calibration cost terms one at a time against values that can be worked out by hand.
 * Observations come from coils_of(), which uses the same finger_fk as the model, so an unmodified
 * pose has zero error and whatever remains is due to the change a case makes. The first test runs
 * a table of closures over shared models and angle lists; the second covers pose names, the
 * messages of broken preconditions and the error figures of pose_cost.
 */
#include "telvar/algo/cost/cost_terms.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telvar/api/calibrate.hpp"
#include "telvar/internal_error.hpp"
#include "telvar/tests/hand_urdf_fixture.hpp"

namespace kivo::telvar::algo::cost {
namespace {

constexpr double kPi = std::numbers::pi;
const CostWeights kW = api::kCalibrationWeightsDefault;

// Angles lie in one flat list: 0 to 4 for the thumb, then four for each further finger, starting
// at 5, 9, 13 and 17. Indices not named stay zero.
std::vector<double> theta_with(std::initializer_list<std::pair<std::size_t, double>> set) {
  std::vector<double> t(kThetaValues, 0.0);
  for (const auto& [i, v] : set) t[i] = v;
  return t;
}

std::vector<FingerObservation> coils_of(const HandModel& m, const std::vector<double>& theta) {
  std::vector<FingerObservation> out;
  for (std::size_t k = 0; k < 5; ++k) out.push_back(finger_fk(m, k, theta_slice(k, theta)).frames[5]);
  return out;
}

// Flexion joints inside their limits, with some angles set.
std::vector<double> flexed(std::initializer_list<std::pair<std::size_t, double>> set) {
  std::vector<double> t(kThetaValues, 0.0);
  // Zero would not do as a neutral value for these two joints, as it can already lie below a lower
  // limit and add cost of its own.
  for (std::size_t k = 1; k < 5; ++k) t[theta_offset(k) + 2] = t[theta_offset(k) + 3] = 0.1;
  // Applied last so that a case can override the 0.1 above, as the ones for index 7 do.
  for (const auto& [i, v] : set) t[i] = v;
  return t;
}

// A model whose EMF base distances are exactly twice the reference ones.
HandModel doubled_base() {
  HandModel m = fixture::hand_model();
  // Without rotation the base is simply the negated translation.
  m.emf_tx_rpy = Vec3::Zero();
  m.emf_tx_pos = {0.0, 0.0, 100.0};  // base at (0, 0, -100)
  // The distance to the base is 88 here, twice the reference of 44; the other fingers give 86, 100
  // and 100 against 43, 50 and 50, and the wrist at the origin 100 against 50. The expected costs
  // leave the y offset of -1 out of these distances. The x values average (88 - 86 + 0 + 0) / 4 =
  // 0.5, which is the lateral offset expected below.
  m.finger(1).meta_pos = {88.0, -1.0, -100.0};
  m.finger(2).meta_pos = {-86.0, -1.0, -100.0};
  m.finger(3).meta_pos = {0.0, -1.0, 0.0};
  m.finger(4).meta_pos = {0.0, -1.0, -200.0};
  return m;
}

TEST(CostTerms, EdgeCases) {
  const HandModel m = fixture::hand_model();
  const JointLimits limits = joint_limits::default_limits();
  const std::vector<double> bent = theta_with({{1, 0.4}, {5, 0.3}, {7, 0.5}, {12, 0.2}});
  const std::vector<double> zeros(kThetaValues, 0.0);
  // The thumb angles are deliberately not zero, to show that the tabletop term ignores them.
  std::vector<double> table = theta_with({{0, 0.3}, {3, -0.2}});
  for (std::size_t k = 1; k < 5; ++k) table[theta_offset(k)] = kPi / 2.0;
  HandModel longer = m;
  // One common factor keeps the proportions between bones, which is what the ratio term compares.
  for (std::size_t k = 0; k < 5; ++k) longer.finger(k).bones *= 1.05;
  HandModel moved = m;
  // With a sigma of 3 this gives (1.5 / 3)^2 = 0.25.
  moved.finger(2).emf_rx_pos.x() += 1.5;
  const double lower_pip = limits[1][2].lower;
  // Half a turn is the hard case for a rotation logarithm: the sine of the angle vanishes and the
  // axis may come out with either sign. The case therefore compares only the norm, with a wider
  // tolerance. The slanted axis gives all three components a share.
  const Mat3 turned = coils_of(m, bent)[2].rotation *
                      Eigen::AngleAxisd(kPi, Vec3(1.0, 2.0, -0.5).normalized()).toRotationMatrix();

  const struct {
    const char* name;
    // A closure delays each call until the loop, where the trace already names the case.
    std::function<double()> got;
    double want;
    double tolerance = 1e-9;
  } cases[] = {
      {"coil frames on the observations: no position error",
       [&] { return pose_cost(m, coils_of(m, bent), bent, std::nullopt, kW).pos_error_sq; }, 0.0},
      {"coil frames on the observations: no rotation error",
       [&] { return pose_cost(m, coils_of(m, bent), bent, std::nullopt, kW).rot_error_sq; }, 0.0},
      {"a turn by pi about any axis has an error of norm pi",
       [&] { return rotation_error(coils_of(m, bent)[2].rotation, turned).norm(); }, kPi, 1e-7},
      {"palmFlat at zero angles: no orientation cost",
       [&] { return orientation_cost(m, zeros, kW.sigma_orientation); }, 0.0, 1e-5},
      {"palmFlat at zero angles: coplanar is the bases' y squared",
       [&] { return coplanar_cost(m, zeros, kW.sigma_coplanar); },
       [&] {
         // The sum takes in the thumb's base too. The divisor is written out rather than read from
         // kW, so changing the default sigma makes this case fail.
         double sum = 0.0;
         for (std::size_t k = 0; k < 5; ++k) sum += std::pow(m.finger(k).meta_pos.y(), 2);
         return sum / 9.0;
       }()},
      {"tableTop at (pi/2, 0, 0, 0) whatever the thumb",
       [&] { return tabletop_theta_cost(table, kW.sigma_tabletop_theta); }, 0.0},
      {"emf_base_ratio ignores a common scale",
       [&] { return emf_base_ratio_cost(doubled_base(), 5.0); }, 0.0, 1e-12},
      {"emf_base_abs does not",
       [&] { return emf_base_abs_cost(doubled_base(), 15.0); },
       (44.0 * 44.0 + 43.0 * 43.0 + 3 * 50.0 * 50.0) / 225.0},
      {"emf_base_wrist against 50 mm", [&] { return emf_base_wrist_cost(doubled_base(), 8.0); },
       50.0 * 50.0 / 64.0},
      {"emf_base_lateral: base x against the four bases' mean x",
       [&] { return emf_base_lateral_cost(doubled_base(), 2.0); }, 0.5 * 0.5 / 4.0},
      {"the reference itself: no emf_rx_range",
       [&] { return emf_rx_range_cost(m, m, kW.sigma_rx_pos, kW.sigma_rx_rot); }, 0.0},
      {"a coil moved 1.5 mm", [&] { return emf_rx_range_cost(moved, m, 3.0, 0.1); }, 0.25},
      {"the reference itself: no skeleton_ratio",
       [&] { return skeleton_ratio_cost(m, m, true, kW.sigma_skeleton_ratio); }, 0.0},
      {"bones scaled together: no skeleton_ratio",
       [&] { return skeleton_ratio_cost(longer, m, false, kW.sigma_skeleton_ratio); }, 0.0, 1e-20},
      {"a flexion angle at its lower limit adds nothing",
       [&] {
         // Index 7 is the third joint of finger 1, matching limits[1][2]. Reaching the limit is
         // allowed; only going below it costs.
         return hyperextension_cost(flexed({{7, lower_pip}}), limits, kW.sigma_hyperext);
       },
       0.0},
      {"just below it adds the violation squared",
       [&] {
         // 0.01 below the limit with a sigma of 0.1 gives (0.01 / 0.1)^2 = 0.01.
         return hyperextension_cost(flexed({{7, lower_pip - 0.01}}), limits, 0.1);
       },
       0.01, 1e-12},
      {"abduction and cmc_rot never count",
       [&] {
         return hyperextension_cost(flexed({{0, -2.0}, {2, -2.0}, {6, -2.0}}), limits, 1.0);
       },
       0.0},
      {"the thumb's cmc_flex counts", [&] {
         return hyperextension_cost(flexed({{1, limits[0][1].lower - 0.5}}), limits, 1.0);
       },
       0.25, 1e-12},
      {"the optional pulls exist for a positive finite sigma",
       [] { return *optional_pull(5.0, 3.0, 2.0); }, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.got(), c.want, c.tolerance);
  }
  // Any of these switches the pull off instead of producing a cost. NaN needs its own case because
  // it compares false with everything, so a test for sigma <= 0 would let it through.
  for (double sigma : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_FALSE(optional_pull(5.0, 3.0, sigma).has_value()) << sigma;
  }
}

TEST(CostTerms, PoseNamesAndPreconditions) {
  EXPECT_EQ(pinch_target_finger("pinchLoop_index"), 1U);
  EXPECT_EQ(pinch_target_finger("pinchLoop_pinky"), 4U);
  // Recordings use this spelling as their key, but the cost code knows only the pinchLoop_ label.
  EXPECT_EQ(pinch_target_finger("pinch_index"), std::nullopt);
  EXPECT_FALSE(is_pinch_pose("pinch_index"));
  // Only the prefix decides here. The thumb cannot be its own target, so checked_pinch_target
  // throws for the same name below.
  EXPECT_TRUE(is_pinch_pose("pinchLoop_thumb"));

  const HandModel m = fixture::hand_model();
  const std::vector<double> theta(kThetaValues, 0.1);
  // One value short of the 21 that pose_cost expects.
  const std::vector<double> short_theta(20, 0.1);
  const auto obs = coils_of(m, theta);
  const std::vector<FingerObservation> four(obs.begin(), obs.begin() + 4);
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { (void)checked_pinch_target("pinchLoop_thumb"); },
       "unknown pinchLoop pose: pinchLoop_thumb"},
      {[&] { (void)pose_cost(m, obs, short_theta, std::nullopt, kW); },
       "expected flat 21-DOF theta slice"},
      {[&] { (void)pose_cost(m, obs, theta, std::span<const double>(short_theta), kW); },
       "expected flat 21-DOF theta_ref slice"},
      {[&] { (void)pose_cost(m, four, theta, std::nullopt, kW); },
       "assertion `left == right` failed\n  left: 4\n right: 5"},
      {[&] { (void)observation(four, 4); }, "index out of bounds: the len is 4 but the index is 4"},
  };
  for (const auto& c : cases) {
    // Caught by hand because the message is checked as well as the type. An exception of another
    // type leaves the loop and fails the test.
    try {
      c.call();
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }

  // finger_errors mix millimetres and radians as they are.
  std::vector<FingerObservation> off = obs;
  // Offsets of 3 and 4 give a distance of 5 and a square of 25. The angles serve as their own
  // reference, so that part stays zero and the total is the position part alone.
  off[3].position.x() += 3.0;
  off[3].position.y() += 4.0;
  const PoseCost pc = pose_cost(m, off, theta, std::span<const double>(theta), kW);
  EXPECT_NEAR(pc.finger_errors[3], 5.0, 1e-9);
  EXPECT_NEAR(pc.pos_error_sq, 25.0, 1e-9);
  EXPECT_EQ(pc.theta_ref_error_sq, 0.0);
  EXPECT_NEAR(pc.total, 25.0, 1e-9);
}

}  // namespace
}  // namespace kivo::telvar::algo::cost
