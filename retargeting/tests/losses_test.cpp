/*
 * Tests the loss terms of the retargeting objective, first through their gradients and then
 * through hand-computed values. The gradient tests run real hand models against a random human
 * graph and compare analytic derivatives with central differences, for single terms and for the
 * two stage objectives. The later tests use a robot with fixed points and graphs assembled by
 * hand, so that an expected value follows from a few numbers. Lambdas adapt the differing loss
 * signatures to one Term type.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "retargeting/tests/support.hpp"

namespace kivo::retargeting {
namespace {

using test::Random;

// One human target: the graph built from its preprocessed keypoints and the reference pose for the
// smoothness term.
struct Frame {
  TopoGraph graph;
  JointVector q_ref;
};

Frame human_frame(Random& rnd, const TopoOptimizer& opt) {
  const Keypoints robot = test::robot_keypoints(opt, rnd.joints_within(opt.model));
  const Eigen::Isometry3d motion = rnd.rigid_motion();
  Keypoints moved;
  for (std::size_t i = 0; i < kKeypointCount; ++i) moved[i] = motion * robot[i];
  auto g = TopoGraph::build(opt, *preprocess_keypoints(opt, moved));
  EXPECT_TRUE(g);
  // The reference pose is a second, independent draw, unrelated to the pose behind the keypoints,
  // so the smoothness term has something to pull on.
  return {std::move(*g), rnd.joints_within(opt.model)};
}

using Term = std::function<TermValue(const JointVector&, const RobotPoints&)>;

// max |numeric - analytic| / max(|analytic|, 1e-6) over the gradient.
double relative_gradient_error(const TopoOptimizer& opt, const JointVector& q, const Term& term) {
  KeypointBuffers b;
  opt.robot_keypoints(q, b);
  // Evaluated before the loop, because the same buffers are refilled for each shifted pose below.
  const TermValue at = term(q, {b.positions, b.jacobians});
  // The floor keeps a zero gradient, such as anti-reversal with no negative joint, from causing a
  // division by zero.
  const double scale = std::max(at.gradient.cwiseAbs().maxCoeff(), 1e-6);
  double worst = 0.0;
  const double h = 1e-6;
  for (Eigen::Index j = 0; j < static_cast<Eigen::Index>(kJointCount); ++j) {
    JointVector qp = q, qm = q;
    qp[j] += h;
    qm[j] -= h;
    opt.robot_keypoints(qp, b);
    const double fp = term(qp, {b.positions, b.jacobians}).value;
    opt.robot_keypoints(qm, b);
    const double fm = term(qm, {b.positions, b.jacobians}).value;
    // The central difference cancels the first-order error of a one-sided step. Positions must be
    // recomputed for qp and qm, since most terms see the joints only through the robot points.
    worst = std::max(worst, std::abs((fp - fm) / (2 * h) - at.gradient[j]) / scale);
  }
  return worst;
}

TEST(Losses, GradientsMatchCentralDifferences) {
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  for (const test::Builtin& b : test::kBuiltins) {
    const TopoOptimizer opt = test::builtin_optimizer(b);
    for (int trial = 0; trial < 3; ++trial) {
      const Frame f = human_frame(rnd, opt);
      const JointVector q = rnd.joints_within(opt.model);
      JointVector q_neg = q;
      // Pushes joints 0 to 5 to -0.05 or below, for example 0.3 to -0.35, so anti-reversal is
      // active on joints 2 and 3. The margin keeps the 1e-6 steps away from the switch at zero.
      q_neg.head<6>() = -q.head<6>().cwiseAbs() - JointVector::Constant(0.05).head<6>();
      // Includes triples the built-in hands leave out, so the gradient is checked on the whole
      // thumb for both models.
      const std::vector<Triple> all_triples{{0, 1, 2}, {1, 2, 3}, {2, 3, 4}};
      const std::pair<const char*, Term> terms[] = {
          {"direction",
           [&](const JointVector&, const RobotPoints& r) {
             return loss_direction(r, f.graph, 1.3, 1e-8);
           }},
          {"laplacian",
           [&](const JointVector&, const RobotPoints& r) {
             return loss_laplacian(r, f.graph, 150.0);
           }},
          {"smooth",
           [&](const JointVector& x, const RobotPoints&) { return loss_smooth(x, f.q_ref, 2.5); }},
          {"thumb relation, gate off",
           [&](const JointVector&, const RobotPoints& r) {
             return loss_thumb_relation(r, f.graph, {5.0, 0.0, 0.0, 1e-8, all_triples});
           }},
          {"thumb relation, gate on",
           [&](const JointVector&, const RobotPoints& r) {
             // The wide ramp from 0.1 to 3.0 rad makes partial weights likely. The gate reads the
             // human bend, not the robot's, so it is constant in the joints and adds nothing to
             // the gradient.
             return loss_thumb_relation(r, f.graph, {5.0, 0.1, 3.0, 1e-8, all_triples});
           }},
          {"antirev",
           [&](const JointVector& x, const RobotPoints&) {
             return loss_antirev(x, opt.antirev_joints, 20.0);
           }},
      };
      for (const auto& [name, term] : terms) {
        for (const JointVector& at : {q, q_neg}) {
          EXPECT_LT(relative_gradient_error(opt, at, term), 1e-5) << b.name << " " << name;
        }
      }
    }
  }
}

TEST(Losses, ObjectivesSumTheTerms) {
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  for (const test::Builtin& b : test::kBuiltins) {
    TopoOptimizer opt = test::builtin_optimizer(b);
    const Frame f = human_frame(rnd, opt);
    KeypointBuffers buffers;
    ObjectiveContext ctx;
    // The context points at the optimizer, graph and buffers, so later edits to opt.topo reach the
    // objectives without setting it up again.
    ctx.optimizer = &opt;
    ctx.q_ref = f.q_ref;
    ctx.graph = &f.graph;
    ctx.buffers = &buffers;
    const JointVector q = rnd.joints_within(opt.model);
    for (auto objective : {stage1_objective, stage2_objective}) {
      // Ignores the robot points it is handed: the objective works from the joints and its
      // context, whose buffers are separate from those of the gradient helper.
      const Term whole = [&](const JointVector& x, const RobotPoints&) {
        TermValue t;
        t.value = objective(kJointCount, x.data(), t.gradient.data(), &ctx);
        return t;
      };
      EXPECT_LT(relative_gradient_error(opt, q, whole), 1e-5) << b.name;
      JointVector grad;
      const double value = objective(kJointCount, q.data(), grad.data(), &ctx);
      // A null gradient asks for the value only, which must be bit-for-bit the same as with a
      // gradient.
      EXPECT_EQ(objective(kJointCount, q.data(), nullptr, &ctx), value);
    }

    // Stage 1 ignores the Laplacian weight and targets; stage 2 ignores lambda_warm.
    const double s1 = stage1_objective(kJointCount, q.data(), nullptr, &ctx);
    const double s2 = stage2_objective(kJointCount, q.data(), nullptr, &ctx);
    opt.topo.lambda_lap *= 3;
    TopoGraph moved = f.graph;
    moved.lap_targets.array() += 0.5;
    ctx.graph = &moved;
    EXPECT_EQ(stage1_objective(kJointCount, q.data(), nullptr, &ctx), s1);
    // The Laplacian changes are undone first, so that lambda_warm is the only difference when
    // stage 2 is compared with its earlier value.
    ctx.graph = &f.graph;
    opt.topo.lambda_lap /= 3;
    opt.topo.lambda_warm = 7.0;
    EXPECT_EQ(stage2_objective(kJointCount, q.data(), nullptr, &ctx), s2);

    // All weights zero: nothing left.
    opt.topo.lambda_warm = opt.topo.lambda_pose = opt.topo.lambda_lap = 0.0;
    opt.topo.lambda_smooth = opt.topo.lambda_thumb_rel = opt.topo.lambda_antirev = 0.0;
    for (auto objective : {stage1_objective, stage2_objective}) {
      // Filled with 9 so that an objective which adds to the gradient, or leaves it untouched,
      // would fail the check for zero.
      JointVector grad = JointVector::Constant(9.0);
      EXPECT_EQ(objective(kJointCount, q.data(), grad.data(), &ctx), 0.0);
      EXPECT_EQ(grad, JointVector::Zero());
    }
  }
}

// Two points per keypoint list: a robot hand with chosen positions and unit Jacobians.
struct FixedRobot {
  // Starts with all points at the origin; a test sets just the points its edges or triple refer
  // to.
  std::vector<Eigen::Vector3d> positions = std::vector<Eigen::Vector3d>(kKeypointCount, Eigen::Vector3d::Zero());
  std::vector<Jacobian> jacobians = std::vector<Jacobian>(kKeypointCount, Jacobian::Ones());
  RobotPoints points() const { return {positions, jacobians}; }
};

// Assembles a graph directly, without the length filter of TopoGraph::build, so the given edges
// are kept as they are. The Laplacian parts are neutral fillers, as the tests using this helper do
// not call the Laplacian loss.
TopoGraph graph_with(const Keypoints& points, std::vector<Edge> edges) {
  TopoGraph g;
  g.keypoints = points;
  g.edges = std::move(edges);
  for (const auto& [a, b] : g.edges) g.edge_dirs.push_back((points[b] - points[a]).normalized());
  g.laplacian = LaplacianMatrix::Identity();
  g.lap_targets = PointMatrix::Zero();
  return g;
}

TEST(Losses, DirectionSkipsCoincidingRobotEdge) {
  Keypoints human;
  for (std::size_t i = 0; i < kKeypointCount; ++i) human[i] = Eigen::Vector3d(0, 0, 0.01 * static_cast<double>(i));
  const TopoGraph g = graph_with(human, {{0, 1}, {1, 2}});
  FixedRobot robot;
  robot.positions[1] = Eigen::Vector3d(0.0, 0.02, 0.0);
  robot.positions[2] = robot.positions[1];  // edge (1, 2) collapses
  const TermValue t = loss_direction(robot.points(), g, 1.0, 1e-8);
  const Eigen::Vector3d e = Eigen::Vector3d(0, 1, 0) - Eigen::Vector3d(0, 0, 1);
  // Only edge (0, 1) counts: robot direction (0, 1, 0) against human (0, 0, 1) gives a squared
  // norm of 2 and a value of 1.0. The collapsed edge must bring in no NaN either.
  EXPECT_DOUBLE_EQ(t.value, 0.5 * e.squaredNorm());
  EXPECT_TRUE(t.gradient.allFinite());
}

// A human thumb triple bent by `angle` in the x-z plane.
Keypoints bent_thumb(double angle) {
  Keypoints h;
  h.fill(Eigen::Vector3d::Zero());
  h[1] = Eigen::Vector3d(0, 0, 0.03);
  h[2] = Eigen::Vector3d(0, 0, 0.06);
  h[3] = h[2] + 0.03 * Eigen::Vector3d(std::sin(angle), 0, std::cos(angle));
  return h;
}

TEST(Losses, ThumbRelationGate) {
  const std::vector<Triple> triple{{1, 2, 3}};
  FixedRobot straight;  // robot segments in a line: c_r = 1, no sine
  straight.positions[1] = Eigen::Vector3d(0.1, 0, 0);
  straight.positions[2] = Eigen::Vector3d(0.2, 0, 0);
  straight.positions[3] = Eigen::Vector3d(0.3, 0, 0);
  // The ramp runs over cosines, not angles: half weight falls at the mean of the two cosines,
  // about 0.613 rad, not at the mid-angle 0.575.
  const double half = std::acos((std::cos(0.35) + std::cos(0.80)) / 2);
  struct Case {
    double angle;
    double full;
    double off;
    double weight;
  };
  // Up to `full` the whole weight applies, and from `off` on none does, the limit 0.80 included.
  // Reversed, equal or negative limits disable the gate, so 1.2 rad keeps weight 5 with limits
  // 0.80 and 0.35.
  const Case cases[] = {
      {0.2, 0.35, 0.80, 5.0}, {half, 0.35, 0.80, 2.5}, {0.80, 0.35, 0.80, 0.0},
      {1.2, 0.35, 0.80, 0.0}, {1.2, 0.80, 0.35, 5.0},  {1.2, -0.1, 0.80, 5.0},
      {0.5, 0.35, 0.35, 5.0},
  };
  for (const Case& c : cases) {
    const TopoGraph g = graph_with(bent_thumb(c.angle), {});
    const TermValue t =
        loss_thumb_relation(straight.points(), g, {5.0, c.full, c.off, 1e-8, triple});
    // A straight robot has cosine 1 and sine 0. At 0.2 rad the residual is about 0.0399, so weight
    // 5 gives a value near 0.0997.
    const double residual = std::pow(1 - std::cos(c.angle), 2) + std::pow(std::sin(c.angle), 2);
    EXPECT_NEAR(t.value, c.weight / 2 * residual, 1e-12) << c.angle << " " << c.full << " " << c.off;
  }

  // Bent by the human angle but to the other side: e1 = 0, e2 = -2 s_h.
  const double angle = 0.3;
  const TopoGraph g = graph_with(bent_thumb(angle), {});
  FixedRobot mirrored;
  mirrored.positions[1] = g.keypoints[1];
  mirrored.positions[2] = g.keypoints[2];
  mirrored.positions[3] = g.keypoints[2] + 0.03 * Eigen::Vector3d(-std::sin(angle), 0, std::cos(angle));
  const TermValue t = loss_thumb_relation(mirrored.points(), g, {5.0, 0.0, 0.0, 1e-8, triple});
  // The sine part is signed, so a bend to the wrong side costs even though the cosines match: 10 *
  // sin(0.3)^2 is about 0.873.
  EXPECT_NEAR(t.value, 5.0 / 2 * 4 * std::pow(std::sin(angle), 2), 1e-12);
  FixedRobot same = mirrored;
  same.positions[3] = g.keypoints[3];
  EXPECT_NEAR(loss_thumb_relation(same.points(), g, {5.0, 0.0, 0.0, 1e-8, triple}).value, 0.0, 1e-20);
  EXPECT_EQ(loss_thumb_relation(same.points(), g, {0.0, 0.0, 0.0, 1e-8, triple}).value, 0.0);
}

TEST(Losses, AntiReversal) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double q;
    double value;
    double gradient;
  };
  // Only negative angles cost: -0.1 gives 20 / 2 * 0.01 = 0.1 with gradient -2. Zero and NaN
  // contribute nothing.
  const Case cases[] = {{0.1, 0.0, 0.0}, {0.0, 0.0, 0.0}, {-0.1, 0.005 * 20, -0.1 * 20}, {nan, 0.0, 0.0}};
  const std::vector<std::uint32_t> joints{3};
  for (const Case& c : cases) {
    // The other joints sit at -1, so a loss that looked beyond the listed joint 3 would show up in
    // the value and in gradient[2].
    JointVector q = JointVector::Constant(-1.0);
    q[3] = c.q;
    const TermValue t = loss_antirev(q, joints, 20.0);
    EXPECT_NEAR(t.value, c.value, 1e-15) << c.q;
    EXPECT_NEAR(t.gradient[3], c.gradient, 1e-15) << c.q;
    EXPECT_EQ(t.gradient[2], 0.0);
  }
  EXPECT_EQ(loss_antirev(JointVector::Constant(-1.0), joints, 0.0).value, 0.0);
  EXPECT_EQ(loss_antirev(JointVector::Constant(-1.0), {}, 20.0).value, 0.0);
}

}  // namespace
}  // namespace kivo::retargeting
