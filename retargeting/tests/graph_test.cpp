/*
 * Tests the two steps that turn raw hand keypoints into a graph: preprocess_keypoints, which moves
 * them into a wrist-centred frame, and TopoGraph::build, which derives edges, edge directions and
 * a Laplacian from the result. Inputs are robot keypoints at random poses under a random rigid
 * motion, so they are well formed until a test damages them. Several tests edit the optimizer's
 * public fields between calls to isolate the effect of one setting.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "retargeting/tests/support.hpp"

namespace kivo::retargeting {
namespace {

using test::Random;

// A human-like hand: a built-in robot's keypoints at a random pose, moved.
Keypoints sample_hand(Random& rnd, const TopoOptimizer& opt) {
  const Keypoints robot = test::robot_keypoints(opt, rnd.joints_within(opt.model));
  const Eigen::Isometry3d motion = rnd.rigid_motion();
  Keypoints out;
  for (std::size_t i = 0; i < kKeypointCount; ++i) out[i] = motion * robot[i];
  return out;
}

// Returns the largest difference in a single coordinate, not a distance between points.
double max_diff(const Keypoints& a, const Keypoints& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < kKeypointCount; ++i) {
    worst = std::max(worst, (a[i] - b[i]).cwiseAbs().maxCoeff());
  }
  return worst;
}

TEST(Preprocess, FrameProperties) {
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  TopoOptimizer left = test::builtin_optimizer(test::kBuiltins[0]);
  TopoOptimizer right = test::builtin_optimizer(test::kBuiltins[1]);
  TopoOptimizer second = test::builtin_optimizer(test::kBuiltins[3]);
  for (int trial = 0; trial < 10; ++trial) {
    // One hand feeds all three optimizers: the checks compare the frames they produce, so the
    // points need not come from the matching model.
    const Keypoints hand = sample_hand(rnd, right);
    auto pr = preprocess_keypoints(right, hand);
    ASSERT_TRUE(pr) << pr.error().message();
    // Compared exactly, because the wrist is the origin of the new frame and no rounding is
    // tolerated there.
    EXPECT_EQ((*pr)[0], Eigen::Vector3d::Zero());

    // Any rigid motion of the input gives the same points.
    const Eigen::Isometry3d motion = rnd.rigid_motion();
    Keypoints moved;
    for (std::size_t i = 0; i < kKeypointCount; ++i) moved[i] = motion * hand[i];
    EXPECT_LT(max_diff(*preprocess_keypoints(right, moved), *pr), 1e-9);

    // Left and right differ in the signs of their first two coordinates.
    auto pl = preprocess_keypoints(left, hand);
    ASSERT_TRUE(pl);
    for (std::size_t i = 0; i < kKeypointCount; ++i) {
      EXPECT_NEAR((*pl)[i].x(), -(*pr)[i].x(), 1e-12);
      EXPECT_NEAR((*pl)[i].y(), -(*pr)[i].y(), 1e-12);
      EXPECT_NEAR((*pl)[i].z(), (*pr)[i].z(), 1e-12);
    }

    // The second hand's -90 degree turn: (x, y, z) -> (y, -x, z).
    auto p2 = preprocess_keypoints(second, hand);
    ASSERT_TRUE(p2);
    for (std::size_t i = 0; i < kKeypointCount; ++i) {
      EXPECT_LT(((*p2)[i] - Eigen::Vector3d((*pr)[i].y(), -(*pr)[i].x(), (*pr)[i].z()))
                    .cwiseAbs()
                    .maxCoeff(),
                1e-12);
    }
  }
}

TEST(Preprocess, Offsets) {
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  TopoOptimizer opt = test::builtin_optimizer(test::kBuiltins[1]);
  const Keypoints hand = sample_hand(rnd, opt);
  // Taken before the offsets are set, so that subtracting it later leaves only their effect.
  const Keypoints plain = *preprocess_keypoints(opt, hand);
  opt.wrist_offset_m = {0.01, 0.0, -0.02};
  opt.thumb_offset_m = {0.0, 0.03, 0.0};
  // Building the optimizer derives this flag from the configured offsets, so a test that writes
  // the offsets afterwards has to set it as well.
  opt.has_offsets = true;
  const Keypoints shifted = *preprocess_keypoints(opt, hand);
  EXPECT_EQ(shifted[0], plain[0]);
  for (std::size_t i = 1; i < kKeypointCount; ++i) {
    // The two offsets do not add up: keypoint 4 moves by the thumb offset alone, keypoint 5 by the
    // wrist offset alone, and the wrist itself stays put.
    const Eigen::Vector3d d = i <= 4 ? Eigen::Vector3d(0, 0.03, 0) : Eigen::Vector3d(0.01, 0, -0.02);
    EXPECT_TRUE((shifted[i] - plain[i]).isApprox(d, 1e-12)) << i;
  }
}

TEST(Preprocess, Rejections) {
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  TopoOptimizer opt = test::builtin_optimizer(test::kBuiltins[1]);
  const Keypoints hand = sample_hand(rnd, opt);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    Keypoints input;
    std::string reason;
  };
  Keypoints same;
  // Coinciding points are reported as NaN or Inf, not as zeros. The scaled hand below keeps its
  // shape at 1e-10 of the size and gets the other reason.
  same.fill(Eigen::Vector3d(0.3, -0.2, 0.5));
  Keypoints tiny;
  for (std::size_t i = 0; i < kKeypointCount; ++i) tiny[i] = hand[i] * 1e-10;
  Keypoints with_nan = hand;
  // A single bad coordinate is enough to reject the frame, whether in the middle of a finger or,
  // as in the next case, in the wrist.
  with_nan[13].y() = nan;
  Keypoints with_inf = hand;
  with_inf[0].z() = -inf;
  const Case cases[] = {
      {"coinciding", same, "contains NaN or Inf"},
      {"scaled down", tiny, "all zeros"},
      {"nan", with_nan, "contains NaN or Inf"},
      {"inf", with_inf, "contains NaN or Inf"},
  };
  for (const Case& c : cases) {
    auto r = preprocess_keypoints(opt, c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, RetargetError::Kind::InvalidKeypoints) << c.name;
    EXPECT_EQ(r.error().text, c.reason) << c.name;
  }
  // The keypoints are valid here; a NaN in the configured rotation surfaces as the same keypoint
  // error.
  opt.rotation_deg = {0.0, nan, 0.0};
  EXPECT_EQ(preprocess_keypoints(opt, hand).error().text, "contains NaN or Inf");
}

TEST(Graph, EdgesAndLaplacian) {
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  TopoOptimizer opt = test::builtin_optimizer(test::kBuiltins[1]);
  Keypoints p = *preprocess_keypoints(opt, sample_hand(rnd, opt));
  p[6] = p[5] + Eigen::Vector3d(1e-9, 0, 0);  // edge (5, 6) shorter than edge_eps
  auto g = TopoGraph::build(opt, p);
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_EQ(g->edges.size(), g->edge_dirs.size());
  // The free-thumb skeleton has 4 fingers with 4 edges each, 16 in total, and the shortened one is
  // dropped.
  EXPECT_EQ(g->edges.size(), 15u);
  for (std::size_t k = 0; k < g->edges.size(); ++k) {
    EXPECT_NE(g->edges[k], (Edge{5, 6}));
    const auto [a, b] = g->edges[k];
    // Directions are parallel to the edge list and point from the first keypoint to the second, so
    // dropping an edge must drop its direction too.
    EXPECT_TRUE(g->edge_dirs[k].isApprox((p[b] - p[a]).normalized(), 1e-12));
  }
  for (std::size_t i = 0; i < kKeypointCount; ++i) {
    // With 1 on the diagonal and a row sum of 0, the neighbour entries of a row add up to -1.
    EXPECT_NEAR(g->laplacian.row(i).sum(), 0.0, 1e-12) << i;
    EXPECT_EQ(g->laplacian(i, i), 1.0);
    // Thumb keypoints 1 to 3 carry no weight as neighbours.
    for (std::size_t j : {1, 2, 3}) {
      if (i != j) {
        EXPECT_EQ(g->laplacian(i, j), 0.0);
      }
    }
  }
  EXPECT_EQ(*g->lap_weights, opt.lap_weights);

  // Weights that all underflow: every row is 1 on the diagonal, -0.05 elsewhere.
  opt.topo.topo_distance_scale = 1e300;
  auto flat = TopoGraph::build(opt, p);
  ASSERT_TRUE(flat);
  for (std::size_t i = 0; i < kKeypointCount; ++i) {
    for (std::size_t j = 0; j < kKeypointCount; ++j) {
      EXPECT_NEAR(flat->laplacian(i, j), i == j ? 1.0 : -0.05, 1e-15);
    }
    EXPECT_NEAR(flat->laplacian.row(i).sum(), 0.0, 1e-12);
  }

  Keypoints collapsed;
  collapsed.fill(Eigen::Vector3d(0.1, 0.1, 0.1));
  // With no edge long enough to have a direction, the build fails instead of returning a graph
  // with an empty edge list.
  EXPECT_EQ(TopoGraph::build(opt, collapsed).error().message(),
            "invalid keypoints: no valid source direction edges");
}

}  // namespace
}  // namespace kivo::retargeting
