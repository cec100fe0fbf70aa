/*
 * Checks the calibration objective: its value, its gradient, the mapping between full and reduced
 * parameter vectors, and the optimiser callback. The fixture builds poses by running forward
 * kinematics on a synthetic hand and takes a second skeleton as the reference model. The tests
 * evaluate cost_and_gradient at random points and compare it with central differences or with a
 * sum of separately computed terms. A parameter vector holds 61 model values followed by 21 joint
 * angles per pose, and the index arithmetic below depends on that layout.
 */
#include "telvar/algo/cost/objective.hpp"

#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/num_text.hpp"
#include "telvar/algo/hand_model_json.hpp"
#include "telvar/api/calibrate.hpp"
#include "telvar/internal_error.hpp"
#include "telvar/tests/calib_recording.hpp"

namespace kivo::telvar::algo::cost {
namespace {

const CostWeights kW = api::kCalibrationWeightsDefault;

// The calibration's six poses observed on the synthetic hand.
std::vector<CalibPose> six_poses(const HandModel& truth) {
  const auto angles = fixture::calibration_angles(truth);
  std::vector<CalibPose> out;
  for (std::size_t p = 0; p < 6; ++p) {
    CalibPose pose;
    pose.name = required_poses()[p].label;
    for (std::size_t k = 0; k < 5; ++k) {
      // frames[5] of the forward kinematics is used as the observed coil pose, so the true hand at
      // angles[p] reproduces its observations exactly.
      pose.observations.push_back(finger_fk(truth, k, theta_slice(k, angles[p])).frames[5]);
    }
    // Pose 0 gets a reference of zero for its 21 angles; the other five leave theta_ref unset.
    if (p == 0) pose.theta_ref = std::vector<double>(kThetaValues, 0.0);
    out.push_back(std::move(pose));
  }
  return out;
}

class ObjectiveTest : public ::testing::Test {
 protected:
  HandModel truth_ = fixture::calibration_truth();
  HandModel reference_ =
      hand_json::to_hand_model(*hand_json::read_skeleton(hand_json::kSecondSkeletonJson));
  JointLimits limits_ = joint_limits::default_limits();
  // Has to stay below truth_, because members are initialised in declaration order and six_poses
  // reads it.
  std::vector<CalibPose> poses_ = six_poses(truth_);

  // The context points at reference_ and views the caller's poses, so both have to outlive it. The
  // weights are its own copy, which lets a test change a sigma without touching kW.
  CostContext context(std::span<const CalibPose> poses) const {
    return {&reference_, poses, kW, limits_};
  }

  // A point well inside the calibration's bounds, away from the truth.
  std::vector<double> random_x(std::size_t poses, std::uint32_t seed) const {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x;
    const ModelVector m = reference_.to_vec();
    x.assign(m.begin(), m.end());
    for (std::size_t i = 0; i < 6; ++i) x[i] += i < 3 ? 5.0 * u(rng) : 0.1 * u(rng);
    for (std::size_t k = 0; k < 5; ++k) {
      // Finger k owns the 11 entries from b. For finger 1, b is 17: x[17] and x[18] keep the
      // reference value, x[19] to x[21] are scaled by 0.9 to 1.1, x[22] to x[24] shift by up to 2,
      // and x[25] to x[27] are replaced by values within 0.1 of zero.
      const std::size_t b = 6 + 11 * k;
      for (std::size_t e = 2; e < 5; ++e) x[b + e] *= 1.0 + 0.1 * u(rng);
      for (std::size_t e = 5; e < 8; ++e) x[b + e] += 2.0 * u(rng);
      for (std::size_t e = 8; e < 11; ++e) x[b + e] = 0.1 * u(rng);
    }
    for (std::size_t p = 0; p < poses; ++p) {
      for (std::size_t k = 0; k < 5; ++k) {
        for (const JointRange& r : limits_[k]) {
          const double mid = 0.5 * (r.lower + r.upper);
          // The factor 0.4 keeps an angle at least a tenth of its range from either limit: a range
          // of 0 to 1 gives 0.1 to 0.9. The small steps of the difference tests then do not cross
          // a limit.
          x.push_back(mid + 0.4 * (r.upper - r.lower) * u(rng));
        }
      }
    }
    return x;
  }
};

// Entries whose gradient has a forward-difference part.
std::set<std::size_t> numeric_entries() {
  std::set<std::size_t> out;
  for (std::size_t i = 0; i < 6; ++i) out.insert(i);
  for (std::size_t k = 0; k < 5; ++k) {
    // Offsets 0 to 4 of a finger block count as numeric, while offsets 5 to 10 face the tighter
    // tolerance. For finger 0 that is 6 to 10 against 11 to 16.
    for (std::size_t e = 0; e < 5; ++e) out.insert(6 + 11 * k + e);
  }
  auto angles = [&](std::size_t pose, std::size_t finger) {
    for (std::size_t j = 0; j < theta_length(finger); ++j) {
      // Angles start at 61 with 21 per pose, so pose 1 begins at 82; theta_offset then selects the
      // finger within the pose.
      out.insert(kModelValues + kThetaValues * pose + theta_offset(finger) + j);
    }
  };
  for (std::size_t k = 0; k < 5; ++k) angles(0, k);                      // palmFlat
  for (std::size_t t = 1; t <= 4; ++t) angles(t, 0), angles(t, t);       // pinches
  for (std::size_t k = 1; k < 5; ++k) angles(5, k);                      // tableTop
  return out;
}

TEST_F(ObjectiveTest, GradientMatchesCentralDifferences) {
  const std::set<std::size_t> numeric = numeric_entries();
  const CostContext ctx = context(poses_);
  for (std::uint32_t seed : {7U, 2024U}) {
    SCOPED_TRACE(seed);
    std::vector<double> x = random_x(poses_.size(), seed);
    const CostAndGradient cg = cost_and_gradient(x, ctx);
    ASSERT_EQ(cg.gradient.size(), x.size());
    ASSERT_TRUE(std::isfinite(cg.value));
    int checked = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double keep = x[i];
      const double h = 1e-5;
      x[i] = keep + h;
      const double up = cost_and_gradient(x, ctx).value;
      x[i] = keep - h;
      const double down = cost_and_gradient(x, ctx).value;
      // Restoring the saved value, rather than adding h back, keeps rounding errors from building
      // up in x over the loop.
      x[i] = keep;
      const double central = (up - down) / (2.0 * h);
      // The tolerance is 1e-4 of the slope with a floor of 1e-6. A slope of 50 allows 5e-3; a
      // slope of 0.001 would allow 1e-7 and gets the floor instead.
      double tolerance = std::max(1e-4 * std::fabs(central), 1e-6);
      if (numeric.contains(i)) {
        // A forward difference is off by its own truncation, h/2 |f''|, on
        // top of the agreed 1e-3.
        const double curvature = std::fabs(up - 2.0 * cg.value + down) / (h * h);
        // The h in the note above is kFiniteDifferenceStep, the step of the forward difference,
        // whereas the curvature is measured with this test's own 1e-5.
        tolerance = std::max(tolerance, 1e-3) + 0.5 * kFiniteDifferenceStep * curvature;
      }
      EXPECT_NEAR(cg.gradient[i], central, tolerance) << "entry " << i;
      ++checked;
    }
    EXPECT_EQ(checked, 61 + 6 * 21);
  }
}

TEST_F(ObjectiveTest, EdgeCases) {
  // No poses: 61 entries, only the global terms.
  {
    const std::vector<double> x = random_x(0, 3);
    const CostAndGradient cg = cost_and_gradient(x, context({}));
    const HandModel m = HandModel::from_vec(reference_, x);
    // The expected value is put together from the separate global terms. It is a sum of penalties
    // and so positive, which the relative tolerance below needs.
    double want = emf_rx_range_cost(m, reference_, kW.sigma_rx_pos, kW.sigma_rx_rot) +
                  emf_base_ratio_cost(m, kW.sigma_emf_base_ratio) +
                  emf_base_abs_cost(m, kW.sigma_emf_base_abs) +
                  emf_base_lateral_cost(m, kW.sigma_emf_base_lateral) +
                  emf_base_wrist_cost(m, kW.sigma_emf_base_wrist) +
                  m.emf_tx_rpy.squaredNorm() / std::pow(kW.sigma_emf_tx_rpy, 2) +
                  *optional_pull(m.emf_tx_pos.x(), reference_.emf_tx_pos.x(),
                                 kW.sigma_emf_tx_pos_x) +
                  *optional_pull(m.emf_tx_rpy.y(), reference_.emf_tx_rpy.y(),
                                 kW.sigma_emf_tx_pitch) +
                  skeleton_ratio_cost(m, reference_, false, kW.sigma_skeleton_ratio);
    EXPECT_NEAR(cg.value, want, 1e-9 * want);
    EXPECT_EQ(cg.gradient.size(), 61U);
    // Without the optional pulls the value drops by exactly their share.
    CostContext no_pulls = context({});
    // A sigma of 0 and a NaN sigma both have to switch their pull off, so one of each is used.
    no_pulls.weights.sigma_emf_tx_pos_x = 0.0;
    no_pulls.weights.sigma_emf_tx_pitch = std::nan("");
    want -= *optional_pull(m.emf_tx_pos.x(), reference_.emf_tx_pos.x(), kW.sigma_emf_tx_pos_x) +
            *optional_pull(m.emf_tx_rpy.y(), reference_.emf_tx_rpy.y(), kW.sigma_emf_tx_pitch);
    EXPECT_NEAR(cost_and_gradient(x, no_pulls).value, want, 1e-9 * want);
  }

  // A pose named like no term: its angles get gradient only from the coil
  // terms, theta_ref and hyperextension.
  {
    std::vector<CalibPose> odd(poses_.begin() + 1, poses_.begin() + 2);
    odd[0].name = "pinch_index";
    odd[0].theta_ref = std::vector<double>(kThetaValues, 0.2);
    std::vector<double> x = random_x(1, 11);
    const CostContext ctx = context(odd);
    const CostAndGradient cg = cost_and_gradient(x, ctx);
    // The loop below moves entries 61 to 81 only, so one model built from the first 61 values
    // serves both sides of the difference.
    const HandModel m = HandModel::from_vec(reference_, std::span<const double>(x).first(61));
    // Sums just the terms that depend on this pose's angles. The global terms stay constant while
    // an angle moves and would cancel in the difference anyway.
    auto own = [&](const std::vector<double>& xs) {
      const std::span<const double> theta = std::span<const double>(xs).subspan(61, 21);
      return pose_cost(m, odd[0].observations, theta, std::span<const double>(*odd[0].theta_ref),
                       kW)
                 .total +
             hyperextension_cost(theta, limits_, kW.sigma_hyperext);
    };
    for (std::size_t i = 61; i < 82; ++i) {
      const double keep = x[i];
      x[i] = keep + 1e-6;
      const double up = own(x);
      x[i] = keep - 1e-6;
      const double down = own(x);
      x[i] = keep;
      const double central = (up - down) / 2e-6;
      EXPECT_NEAR(cg.gradient[i], central, std::max(1e-4 * std::fabs(central), 1e-6)) << i;
    }
  }
}

TEST_F(ObjectiveTest, ProjectionAndCallback) {
  const std::vector<double> x = random_x(0, 5);
  const CostContext ctx = context({});

  // Every entry free: the callback is cost_and_gradient itself.
  const FixedProjection all_free(x, {});
  // The data borrows the projection and the context by pointer, so both have to outlive the
  // callback calls.
  ObjectiveData data;
  data.projection = &all_free;
  data.context = &ctx;
  std::vector<double> grad(x.size());
  ::testing::internal::CaptureStderr();
  const double value = nlopt_objective(static_cast<unsigned>(x.size()), x.data(), grad.data(), &data);
  const CostAndGradient cg = cost_and_gradient(x, ctx);
  EXPECT_EQ(value, cg.value);
  EXPECT_EQ(grad, cg.gradient);

  // A fixed entry keeps its base value and its gradient entry is dropped.
  const std::size_t fixed[] = {3, 40};
  const FixedProjection proj(x, fixed);
  EXPECT_EQ(proj.reduced_len(), 59U);
  std::vector<double> reduced(59, 1.5);
  const std::vector<double> full = proj.expand(reduced);
  EXPECT_EQ(full[3], x[3]);
  EXPECT_EQ(full[40], x[40]);
  EXPECT_EQ(full[4], 1.5);
  std::vector<double> marked(61);
  // Each entry holds its own index, so the reduced vector shows which full entry landed where.
  for (std::size_t i = 0; i < 61; ++i) marked[i] = static_cast<double>(i);
  const std::vector<double> kept = proj.reduce(marked);
  EXPECT_EQ(kept.size(), 59U);
  // Dropping entry 3 moves entry 4 into slot 3. After entry 40 is dropped too, the shift is two,
  // so slot 39 holds entry 41.
  EXPECT_EQ(kept[3], 4.0);
  EXPECT_EQ(kept[39], 41.0);

  // The first evaluation and every 1000th are logged: #0 was above.
  for (int i = 1; i <= 2000; ++i) {
    nlopt_objective(static_cast<unsigned>(x.size()), x.data(), nullptr, &data);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string cost = base::num::fixed(cg.value, 4);
  EXPECT_EQ(log, "[optimize] eval #0, cost = " + cost + "\n[optimize] eval #1000, cost = " + cost +
                     "\n[optimize] eval #2000, cost = " + cost + "\n");
  EXPECT_EQ(data.evaluations.load(), 2001U);
  EXPECT_FALSE(data.error);

  // A wrong length inside the callback is kept for the caller, not thrown
  // through the optimiser.
  const double failed = nlopt_objective(60, x.data(), grad.data(), &data);
  EXPECT_EQ(failed, HUGE_VAL);
  // Rethrowing a null exception pointer is undefined, so the test has to stop here if none was
  // stored.
  ASSERT_TRUE(data.error);
  try {
    std::rethrow_exception(data.error);
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "reduced vector length 60 != projection reduced length 61");
  }
}

TEST_F(ObjectiveTest, LengthViolations) {
  const std::vector<double> base(61, 0.0);
  const FixedProjection proj(base, std::vector<std::size_t>{1, 2});
  // Sixty entries fit neither direction: expand needs 59 and reduce needs 61.
  const std::vector<double> sixty(60, 0.0);
  // Seventy entries cover the 61 model values but leave 9 for the first pose, whose 21 angles
  // would end at 82.
  const std::vector<double> seventy(70, 0.0);
  const CostContext ctx = context(poses_);
  const std::size_t out_of_range[] = {61};
  const std::size_t twice[] = {4, 4};
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { (void)proj.expand(sixty); }, "reduced vector length 60 != projection reduced length 59"},
      {[&] { (void)proj.reduce(sixty); }, "full vector length 60 != projection full length 61"},
      {[&] { (void)FixedProjection(base, out_of_range); },
       "fixed parameter index 61 out of bounds for full len 61"},
      {[&] { (void)FixedProjection(base, twice); }, "duplicate fixed parameter index 4"},
      {[&] { (void)cost_and_gradient(sixty, ctx); },
       "range end index 61 out of range for slice of length 60"},
      {[&] { (void)cost_and_gradient(seventy, ctx); },
       "range end index 82 out of range for slice of length 70"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // A call that returns normally would otherwise pass unnoticed.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace kivo::telvar::algo::cost
