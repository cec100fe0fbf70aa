/*
 * Tests the inverse kinematics solver from its parts upwards: the box-constrained quadratic
 * program, the SE(3) logarithm and its Jacobian, the configuration checks, and finally whole
 * solver steps. The steps run on a simple chain whose joints slide the coil in straight lines, so
 * the joint values to expect can be worked out by hand. Those tests seed a finger's history or
 * start from the rest pose, run one step or a full solve, and compare the angles returned and
 * stored.
 */
#include "telvar/algo/qp_ik.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "telvar/algo/hand_chain.hpp"
#include "telvar/internal_error.hpp"
#include "telvar/tests/hand_urdf_fixture.hpp"

namespace kivo::telvar::algo {
namespace {

constexpr double kPi = std::numbers::pi;

Mat3 so3_exp(const Vec3& w) {
  const double theta = w.norm();
  // A zero vector has no axis, and dividing by its length would fill the rotation with NaN.
  return theta == 0.0 ? Mat3::Identity() : axis_rotation(w / theta, theta);
}

// Exponential of a twist ordered translation first, then rotation. The translation is V * rho and
// not rho itself, because the body turns while it moves: rho (1, 0, 0) with a quarter turn about z
// ends at about (0.637, 0.637, 0).
Rigid se3_exp(const Vec6& d) {
  const Vec3 rho = d.head<3>();
  const Vec3 w = d.tail<3>();
  const double theta = w.norm();
  const Mat3 k = skew(w);
  Mat3 v = Mat3::Identity();
  // Below this angle V stays the identity, which avoids dividing by zero; the terms left out are
  // of the order of the angle itself.
  if (theta > 1e-12) {
    v += (1 - std::cos(theta)) / (theta * theta) * k +
         (theta - std::sin(theta)) / (theta * theta * theta) * (k * k);
  }
  return {so3_exp(w), v * rho};
}

// ---- solve_box_qp ----

QpVector vec(std::initializer_list<double> v) {
  QpVector out(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double x : v) out[i++] = x;
  return out;
}

TEST(BoxQp, Table) {
  QpMatrix h(3, 3);
  h << 4, 1, 0, 1, 3, 1, 0, 1, 2;
  const QpVector g = vec({1, -2, 0.5});
  // The unconstrained minimiser, about (-0.528, 1.111, -0.806), lies far inside the bounds of plus
  // and minus 100. The Cholesky solve is valid because h is symmetric and positive definite.
  const QpVector newton = -(h.llt().solve(g));
  const QpVector wide = QpVector::Constant(3, 100.0);
  // With a zero Hessian there is no Newton step to take. Zero clamped into [0.5, 2] and [-2, -1]
  // gives (0.5, -1), which is also where x0 - x1 is smallest in that box.
  const QpMatrix zero = QpMatrix::Zero(2, 2);
  // In the last row the free minimiser is (3, -1). The first variable is cut back to its bound 1,
  // while the second already sits on its lower bound with zero gradient.
  const struct {
    const char* name;
    QpMatrix h;
    QpVector g, lower, upper, want;
  } cases[] = {
      {"no active bound gives the Newton step", h, g, -wide, wide, newton},
      {"lower equal to upper pins every variable", h, g, vec({0.3, -0.2, 0.1}),
       vec({0.3, -0.2, 0.1}), vec({0.3, -0.2, 0.1})},
      {"singular Hessian keeps the clamped start", zero, vec({1, -1}), vec({0.5, -2}), vec({2, -1}),
       vec({0.5, -1})},
      {"one active upper bound", QpMatrix::Identity(2, 2), vec({-3, 1}), vec({-1, -1}), vec({1, 1}),
       vec({1, -1})},
  };
  for (const auto& c : cases) {
    const QpVector x = solve_box_qp(c.h, c.g, c.lower, c.upper);
    EXPECT_LT((x - c.want).norm(), 1e-12) << c.name << ": " << x.transpose();
  }
}

TEST(BoxQp, RandomProblemsMeetKkt) {
  // The seed differs from run to run; the trace prints it with a failure so that the same problems
  // can be generated again.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 2000; ++trial) {
    // Sizes cycle from 1 to 5, giving 400 problems of each size.
    const Eigen::Index n = 1 + trial % 5;
    Eigen::Matrix<double, 5, 5> a;
    for (int i = 0; i < 25; ++i) a.data()[i] = normal(rng);
    // A matrix times its own transpose can be singular. Adding 0.1 on the diagonal makes it
    // positive definite, so each problem has exactly one minimiser.
    const QpMatrix h = (a.topLeftCorner(n, n).transpose() * a.topLeftCorner(n, n) +
                        0.1 * Eigen::MatrixXd::Identity(n, n))
                           .eval();
    QpVector g(n), lower(n), upper(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      g[i] = 2 * normal(rng);
      // The lower bound is at most 0 and the upper at least 0, so the box is never empty.
      lower[i] = -unit(rng);
      upper[i] = unit(rng);
    }
    const QpVector x = solve_box_qp(h, g, lower, upper);
    // For a convex problem these sign conditions are enough to prove the minimum. At a lower bound
    // the cost may only rise inwards, so the gradient is not negative; at an upper bound it is not
    // positive; in between it is zero.
    const QpVector grad = h * x + g;
    for (Eigen::Index i = 0; i < n; ++i) {
      ASSERT_GE(x[i], lower[i]);
      ASSERT_LE(x[i], upper[i]);
      // The exact comparison expects the solver to store the bound itself. A value merely close to
      // a bound falls through to the last branch and needs a zero gradient.
      if (x[i] == lower[i]) {
        EXPECT_GE(grad[i], -1e-9) << "trial " << trial << " var " << i;
      } else if (x[i] == upper[i]) {
        EXPECT_LE(grad[i], 1e-9) << "trial " << trial << " var " << i;
      } else {
        EXPECT_NEAR(grad[i], 0.0, 1e-9) << "trial " << trial << " var " << i;
      }
    }
  }
}

// ---- SE(3) helpers ----

TEST(Se3, LogInvertsExp) {
  // Unit length matters here, since the rows near pi scale this axis to set the turn angle.
  const Vec3 axis = Vec3(0.3, -0.5, 0.8).normalized();
  const struct {
    const char* name;
    Vec3 omega;
    Vec3 rho;
    double tolerance;  // on (rho, omega); acos hides turns below about 1e-8
  } cases[] = {
      {"zero", Vec3::Zero(), Vec3::Zero(), 0.0},
      {"pure translation", Vec3::Zero(), Vec3(0.1, -0.2, 0.3), 1e-15},
      {"general", Vec3(0.4, -0.9, 0.3), Vec3(0.05, 0.02, -0.1), 1e-9},
      {"small", Vec3(1e-9, 0, 2e-9), Vec3(0.1, 0.0, 0.0), 1e-8},
      {"near pi", (kPi - 1e-7) * axis, Vec3(0.01, 0.02, 0.03), 1e-6},
      {"at pi", kPi * axis, Vec3(0.0, 0.0, 0.0), 1e-6},
  };
  for (const auto& c : cases) {
    Vec6 d;
    d << c.rho, c.omega;
    const Rigid t = se3_exp(d);
    const Vec6 log = se3_log(t.rotation, t.translation);
    const Rigid back = se3_exp(log);
    EXPECT_LT((back.rotation - t.rotation).norm(), 1e-6) << c.name;
    EXPECT_LT((back.translation - t.translation).norm(), 1e-6) << c.name;
    // Less-or-equal rather than less, because the zero row has a tolerance of 0 and has to come
    // back exactly.
    EXPECT_LE((log - d).norm(), c.tolerance) << c.name << ": " << log.transpose();
  }
  EXPECT_EQ(so3_log(Mat3::Identity()), Vec3::Zero());
  const Vec3 at_pi = so3_log(rot_x(kPi));
  // Half turns about +x and -x are the same rotation, so either sign of the logarithm is accepted.
  EXPECT_NEAR(std::fabs(at_pi.x()), kPi, 1e-12);
  EXPECT_NEAR(at_pi.tail<2>().norm(), 0.0, 1e-12);
}

TEST(Se3, RightJacobianInverseIsTheDerivativeOfLog) {
  // The last two rows sit at or next to zero rotation, where formulas that divide by the angle
  // need a separate treatment.
  const struct {
    Vec3 omega;
    Vec3 t;
  } cases[] = {
      {Vec3(0.4, -0.9, 0.3), Vec3(0.05, 0.02, -0.1)},
      {Vec3(-1.2, 0.3, 1.9), Vec3(-0.3, 0.4, 0.2)},
      {Vec3::Zero(), Vec3(0.2, -0.1, 0.05)},
      {Vec3(1e-9, 0, 0), Vec3(0.0, 0.0, 0.0)},
  };
  constexpr double h = 1e-6;
  for (const auto& c : cases) {
    const Rigid t{so3_exp(c.omega), c.t};
    const Mat6 jr_inv = se3_right_jacobian_inverse(t.rotation, t.translation);
    Mat6 numeric;
    for (int k = 0; k < 6; ++k) {
      Vec6 d = Vec6::Zero();
      d[k] = h;
      // The small motion is multiplied on the right, in the moving frame. Multiplying on the left
      // would measure a different Jacobian.
      const Rigid plus = t * se3_exp(d);
      const Rigid minus = t * se3_exp(-d);
      // Column k is the central difference of the logarithm along twist component k, translation
      // components first.
      numeric.col(k) =
          (se3_log(plus.rotation, plus.translation) - se3_log(minus.rotation, minus.translation)) /
          (2 * h);
    }
    EXPECT_LT((jr_inv - numeric).cwiseAbs().maxCoeff(), 1e-6)
        << "omega " << c.omega.transpose() << "\nformula\n"
        << jr_inv << "\nnumeric\n"
        << numeric;
  }
}

// ---- configuration ----

TEST(QpIkConfig, ValidationTextsInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The NaN row matters because NaN compares false with any number: a check written as v < 0 would
  // let it pass. The row with -1e-7 also fixes the number format, which is written out without an
  // exponent.
  const struct {
    void (*apply)(QpIkConfig&, double);
    double value;
    const char* message;
  } cases[] = {
      {[](QpIkConfig& c, double v) { c.dt = v; }, 0.0, "QpIkConfig: dt must be > 0 (got 0)"},
      {[](QpIkConfig& c, double v) { c.v_max = v; }, -1.5,
       "QpIkConfig: v_max must be >= 0 (got -1.5)"},
      {[](QpIkConfig& c, double v) { c.lm_damping = v; }, nan,
       "QpIkConfig: lm_damping must be >= 0 (got NaN)"},
      {[](QpIkConfig& c, double v) { c.global_damping = v; }, -1e-7,
       "QpIkConfig: global_damping must be >= 0 (got -0.0000001)"},
      {[](QpIkConfig& c, double v) { c.rest_pose_weight = v; }, -2.0,
       "QpIkConfig: rest_pose_weight must be >= 0 (got -2)"},
      {[](QpIkConfig& c, double v) { c.rest_pose_weight_thumb_scale = v; }, -0.01,
       "QpIkConfig: rest_pose_weight_thumb_scale must be >= 0 (got -0.01)"},
      {[](QpIkConfig& c, double v) { c.temporal_smooth_weight = v; }, -20.0,
       "QpIkConfig: temporal_smooth_weight must be >= 0 (got -20)"},
      {[](QpIkConfig& c, double v) { c.config_limit_gain = v; }, 1.5,
       "QpIkConfig: config_limit_gain must be in [0, 1] (got 1.5)"},
  };
  EXPECT_TRUE(QpIkConfig{}.validate().has_value());
  QpIkConfig all_bad;
  for (const auto& c : cases) {
    QpIkConfig config;
    // One field is changed from valid defaults, so the message has to come from that field.
    c.apply(config, c.value);
    auto r = config.validate();
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
    c.apply(all_bad, c.value);
  }
  // With every field bad the checks report in their fixed order.
  for (const auto& c : cases) {
    auto r = all_bad.validate();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
    // Repairing the field just reported uncovers the next one in order. 0.5 is above 0 and inside
    // [0, 1], so it satisfies the different kinds of check.
    c.apply(all_bad, 0.5);  // a value every check accepts
  }
  EXPECT_TRUE(all_bad.validate().has_value());
}

// ---- the IK step ----

// Each joint slides the coil along x, y, z, x, y in turn; the coil never turns.
class SlideKinematics final : public FingerKinematics {
 public:
  std::size_t finger_dof(std::size_t finger) const override { return finger == 0 ? 5 : 4; }
  // A list shorter than the chain leaves the remaining joints as they were, or at 0 on first use;
  // surplus values are ignored.
  void set_angles(std::size_t finger, std::span<const double> angles) override {
    auto& q = q_[finger];
    q.resize(finger_dof(finger), 0.0);
    for (std::size_t i = 0; i < std::min(angles.size(), q.size()); ++i) q[i] = angles[i];
  }
  // Joints three apart add up on the same axis: angles (0.5, 0.1, 0.2, 0.4) put the coil at (0.9,
  // 0.1, 0.2). A finger whose angles were never set sits at the origin.
  Rigid coil_pose(std::size_t finger) const override {
    Vec3 p = Vec3::Zero();
    for (std::size_t i = 0; i < q_[finger].size(); ++i)
      p[static_cast<Eigen::Index>(i % 3)] += q_[finger][i];
    return Rigid::from_translation(p);
  }
  // The matrix is constant because the coil position is linear in the joints, so a linearised step
  // predicts the motion exactly. Rows 3 to 5 stay zero since the coil does not turn.
  void jacobian(std::size_t finger, FingerJacobian& out, Rigid& end) const override {
    const auto n = static_cast<Eigen::Index>(finger_dof(finger));
    out.setZero(6, n);
    for (Eigen::Index j = 0; j < n; ++j) out(j % 3, j) = 1.0;
    end = coil_pose(finger);
  }

 private:
  std::array<std::vector<double>, 5> q_;
};

QpIkSolver slide_solver(const QpIkConfig& config,
                        JointLimits limits = joint_limits::default_limits()) {
  return QpIkSolver(std::make_unique<SlideKinematics>(), std::move(limits), config);
}

// The identity rotation equals the slide chain's own, so such a target carries no orientation
// error.
IkTarget at(double x, double y, double z) { return {Vec3(x, y, z), Mat3::Identity()}; }

TEST(QpIkStep, RestPullAndBoundsOfOneStep) {
  QpIkConfig config;
  // With both tracking weights at zero the far target exerts no pull, and the large v_max leaves
  // the joint limits as the effective bounds. What remains is the rest pull against the damping.
  config.position_weight = 0.0;
  config.orientation_weight = 0.0;
  config.global_damping = 0.01;
  config.temporal_smooth_weight = 0.0;
  config.config_limit_gain = 1.0;
  config.v_max = 1e6;
  config.dt = 1.0;
  JointLimits wide(5, std::vector<JointRange>(5, JointRange{-50.0, 50.0}));
  JointLimits short_limits = wide;
  // Finger 3 has a range for its first joint only. Its other joints are expected to stop at plus
  // or minus pi.
  short_limits[3] = {{-0.1, 0.1}};
  // Minimising w * (step - gap)^2 + 0.01 * step^2 gives step = gap * w / (w + 0.01). Weight 1
  // yields 1 / 1.01, so a joint going from 1 towards 0.26 ends near 0.267. The thumb's weight of
  // 0.01 yields exactly half the gap.
  const double f = 1.0 / 1.01;  // full rest weight against the damping
  const struct {
    const char* name;
    std::size_t finger;
    JointLimits limits;
    std::vector<double> rest;  // empty: the built-in rest pose
    std::vector<double> start;
    std::vector<double> want;
  } cases[] = {
      {"thumb: hundredth weight on all five joints",
       0,
       wide,
       {},
       {1, 1, 1, 1, 1},
       {0.5, 0.5 + 0.5 * 0.26, 0.5, 0.5 + 0.5 * 0.35, 0.5 + 0.5 * 0.17}},
      {"finger: full weight on joints 0 to 2 only",
       1,
       wide,
       {},
       {1, 1, 1, 1},
       {1 - f * (1 - 0.26), 1 - f, 1 - f * (1 - 0.35), 1}},
      {"short rest list rests at 0", 2, wide, {0.5}, {1, 1, 1, 1}, {1 - f * 0.5, 1 - f, 1 - f, 1}},
      {"short limit list bounds by pi",
       3,
       short_limits,
       {5, 5, 5, 5},
       {0, 0, 3, 0},
       {0.1, kPi, kPi, 0}},
  };
  for (const auto& c : cases) {
    // A new solver per row keeps history and rest pose from leaking into the next case.
    QpIkSolver solver = slide_solver(config, c.limits);
    if (!c.rest.empty()) solver.set_rest_pose(c.finger, c.rest);
    solver.set_finger_history(c.finger, c.start);
    const FingerSolution s = solver.step_finger(c.finger, at(100, 100, 100), 1, config.v_max);
    ASSERT_EQ(s.angles.size(), c.want.size()) << c.name;
    for (std::size_t j = 0; j < c.want.size(); ++j) {
      EXPECT_NEAR(s.angles[j], c.want[j], 1e-12) << c.name << " joint " << j;
    }
  }
}

TEST(QpIkStep, SolveFingerEdgeCases) {
  QpIkConfig free_motion;
  free_motion.rest_pose_weight = 0.0;
  free_motion.temporal_smooth_weight = 0.0;
  QpIkConfig frozen;
  frozen.v_max = 0.0;
  // With v_max this large only the joint limits bound the step. From 0.5 with a limit of 1, gain 1
  // allows the remaining 0.5 at once and gain 0 allows nothing.
  QpIkConfig full_gain = free_motion;
  full_gain.config_limit_gain = 1.0;
  full_gain.v_max = 1e6;
  QpIkConfig zero_gain = full_gain;
  zero_gain.config_limit_gain = 0.0;
  // A step is capped at 0.1 / 120 per joint. The target at 10 is far out of reach, so the attempt
  // with the longest total travel wins: 36 * 0.4 / 120 = 0.12 per joint.
  QpIkConfig slow = free_motion;
  slow.v_max = 0.1;
  const JointLimits unit_box(5, std::vector<JointRange>(5, JointRange{-1.0, 1.0}));
  const JointLimits wide(5, std::vector<JointRange>(5, JointRange{-50.0, 50.0}));
  const JointLimits standard = joint_limits::default_limits();
  const std::vector<double> start{0.5, 0.0, 0.0, 0.0};
  const struct {
    const char* name;
    QpIkConfig config;
    IkTarget target;
    // Bound by reference to the locals above, which have to live as long as the table.
    const JointLimits& limits;
    bool from_start;  // else from the rest pose
    int iterations;   // 0: solve_finger
    std::vector<double> want;
  } cases[] = {
      // The rest pose (0.26, 0, 0.35, 0.17) puts the coil at (0.43, 0, 0.35).
      {"target reached: no step, no retry",
       QpIkConfig{},
       at(0.43, 0.0, 0.35),
       standard,
       false,
       0,
       {0.26, 0.0, 0.35, 0.17}},
      {"v_max 0 never moves", frozen, at(1, 1, 1), standard, false, 0, {0.26, 0.0, 0.35, 0.17}},
      // Joints 0 and 3 both slide along x.
      {"config_limit_gain 1 reaches the limit in one step",
       full_gain,
       at(5, 0, 0),
       unit_box,
       true,
       1,
       {1.0, 0.0, 0.0, 1.0}},
      {"config_limit_gain 0 moves nothing",
       zero_gain,
       at(5, 0, 0),
       unit_box,
       true,
       1,
       {0.5, 0.0, 0.0, 0.0}},
      // 36 steps of 4 * 0.1 / 120 beat 40 of 0.1 / 120 and 36 of 0.2 / 120.
      {"retries keep the strictly better result",
       slow,
       at(10, 0, 0),
       wide,
       true,
       0,
       {0.5 + 36 * 0.4 / 120, 0.0, 0.0, 36 * 0.4 / 120}},
  };
  for (const auto& c : cases) {
    QpIkSolver solver = slide_solver(c.config, c.limits);
    if (c.from_start) solver.set_finger_history(1, start);
    const FingerSolution s = c.iterations
                                 ? solver.step_finger(1, c.target, c.iterations, c.config.v_max)
                                 : solver.solve_finger(1, c.target);
    ASSERT_EQ(s.angles.size(), c.want.size()) << c.name;
    for (std::size_t j = 0; j < c.want.size(); ++j) {
      EXPECT_NEAR(s.angles[j], c.want[j], 1e-12) << c.name << " joint " << j;
    }
    // The stored state has to match the returned solution, whichever attempt produced it.
    EXPECT_EQ(solver.angles(1), s.angles) << c.name;
  }
}

TEST(QpIkStep, NonFiniteTargetLeavesTheFingerAlone) {
  QpIkSolver solver = slide_solver(QpIkConfig{});
  const std::vector<double> start{0.1, 0.2, 0.3, 0.4};
  const std::vector<double> before{0.0, 0.2, 0.3, 0.4};
  solver.set_finger_history(2, before);
  (void)solver.solve_finger(2, at(0.1, 0.2, 0.7));
  // The solve above started with the coil at (0.4, 0.2, 0.3), away from its target, so both
  // snapshots come from a finger that has already been solved.
  const std::vector<double> angles = solver.angles(2);
  const std::vector<double> prev = solver.prev_angles(2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  IkTarget bad_rotation = at(0, 0, 0);
  bad_rotation.rotation(1, 1) = nan;
  for (const IkTarget& target : {at(nan, 0, 0), at(0, inf, 0), bad_rotation}) {
    const FingerSolution s = solver.solve_finger(2, target);
    // A NaN error tells the caller that no solve took place, while the angles returned are the
    // ones already held.
    EXPECT_TRUE(std::isnan(s.position_error));
    EXPECT_EQ(s.angles, angles);
    EXPECT_EQ(solver.angles(2), angles);
    EXPECT_EQ(solver.prev_angles(2), prev);
  }
  // Fingers are numbered 0 to 4, so 5 is refused with an exception rather than a NaN result.
  EXPECT_THROW((void)solver.solve_finger(5, at(0, 0, 0)), InternalError);
}

TEST(QpIkStep, RefusesChainsLongerThanTheQp) {
  // Reports six joints where the other chains here have at most five. The remaining overrides
  // merely complete the interface, as the refusal is expected from the constructor.
  class Long final : public FingerKinematics {
   public:
    std::size_t finger_dof(std::size_t) const override { return 6; }
    void set_angles(std::size_t, std::span<const double>) override {}
    Rigid coil_pose(std::size_t) const override { return {}; }
    void jacobian(std::size_t, FingerJacobian&, Rigid&) const override {}
  };
  EXPECT_THROW(QpIkSolver(std::make_unique<Long>(), joint_limits::default_limits(), QpIkConfig{}),
               InternalError);
}

}  // namespace
}  // namespace kivo::telvar::algo
