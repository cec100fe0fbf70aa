/*
 * Tests TopoOptimizer from construction to solved joint angles. The build tests check the tables
 * derived from a configuration and a URDF, and the errors for bad link names. Most solve tests
 * replace the numeric optimiser with a recording runner that returns chosen joints, which makes
 * start points, evaluation budgets, clamping, filtering and failure handling exactly predictable.
 * The last one runs the real optimiser and checks that known finger poses are recovered. An
 * optimizer carries its previous solution and filter state from one step to the next until reset,
 * so the order of steps matters.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "retargeting/tests/support.hpp"

namespace kivo::retargeting {
namespace {

using test::Random;

// Returns a resolved configuration by value, so a test can edit its own copy before building an
// optimizer from it.
RetargetConfig builtin_config(HandModel model, HandSide side) {
  auto raw = RawConfig::from_yaml(builtin_config_text(model));
  return *RetargetConfig::resolve(*raw, side);
}

std::string_view builtin_text(HandModel model, HandSide side) {
  return *builtin_urdf(fmt::format("{}/{}.urdf", model == HandModel::KivoHand ? "kivo_hand" : "kivo_hand_2",
                                   side_text(side)));
}

// Rebuilds the expected edge list by rule: the wrist to a finger's first keypoint, then along the
// finger, so finger 1 gives (0,5), (5,6), (6,7), (7,8). There are 16 edges without the thumb and
// 20 with it. Order matters, as the lists are compared whole.
std::vector<Edge> skeleton(bool with_thumb) {
  std::vector<Edge> out;
  for (std::uint32_t f = with_thumb ? 0 : 1; f < 5; ++f) {
    out.push_back({0, 4 * f + 1});
    for (std::uint32_t i = 1; i < 4; ++i) out.push_back({4 * f + i, 4 * f + i + 1});
  }
  return out;
}

TEST(OptimizerBuild, BuiltinTables) {
  // Keypoints 1 to 3 of the thumb weigh nothing, while the wrist and the thumb tip, keypoint 4,
  // still count.
  const std::array<double, kKeypointCount> weights{1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1,
                                                   1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  // The last two joints of each finger, 4 * f + 2 and 4 * f + 3, the thumb included; finger 1
  // gives 6 and 7.
  const std::vector<std::uint32_t> antirev{2, 3, 6, 7, 10, 11, 14, 15, 18, 19};
  for (const test::Builtin& b : test::kBuiltins) {
    SCOPED_TRACE(b.name);
    const TopoOptimizer opt = test::builtin_optimizer(b);
    const bool first = b.model == HandModel::KivoHand;
    EXPECT_EQ(opt.source_edges, skeleton(false));
    EXPECT_EQ(opt.source_edges.front(), (Edge{0, 5}));
    EXPECT_EQ(opt.vertex_weights, weights);
    EXPECT_EQ(opt.lap_weights, weights);
    // The thumb has three possible triples, starting at keypoints 0, 1 and 2. The first hand
    // leaves out the one nearest the wrist, the second hand the two nearest.
    const std::vector<Triple> triples =
        first ? std::vector<Triple>{{1, 2, 3}, {2, 3, 4}} : std::vector<Triple>{{2, 3, 4}};
    EXPECT_EQ(opt.thumb_triples, triples);
    EXPECT_EQ(opt.antirev_joints, antirev);
    EXPECT_EQ(opt.bounds, opt.model.joint_limits);
    EXPECT_EQ(opt.lp_alpha, 0.2f);
    EXPECT_FALSE(opt.has_offsets);
    // A newly built optimizer has no history, which is what makes its next step a first frame.
    EXPECT_FALSE(opt.prev_solution());
    EXPECT_FALSE(opt.filter_state());
    // The wrist is the root and has no parent; a finger's first keypoint hangs from the wrist and
    // the others from the keypoint before them.
    EXPECT_FALSE(opt.keypoint_parents[0]);
    for (std::uint32_t k : {1, 5, 9, 13, 17}) EXPECT_EQ(opt.keypoint_parents[k], 0u);
    EXPECT_EQ(opt.keypoint_parents[4], 3u);
    EXPECT_EQ(opt.keypoint_parents[20], 19u);
    if (b.side == HandSide::Left) {
      const std::string prefix = first ? "left_" : "l_";
      const std::vector<std::string> names =
          first ? std::vector<std::string>{"palm_link", "finger1_link2", "finger1_link3",
                                           "finger1_link4", "finger1_tip_link", "finger2_link2"}
                : std::vector<std::string>{"wrist", "thumb_proximal", "thumb_middle",
                                           "thumb_distal", "thumb_tip", "index_finger_proximal"};
      // Covers the wrist, the four thumb keypoints and the first index keypoint, enough to catch a
      // shift in how link lists map to keypoint numbers.
      for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(opt.model.link_names[opt.keypoint_links[i]], prefix + names[i]);
      }
    }
  }
}

TEST(OptimizerBuild, ConfigurationEdgeCases) {
  const HandSide left = HandSide::Left;
  const std::string_view urdf = builtin_text(HandModel::KivoHand, left);
  struct Case {
    std::string name;
    void (*edit)(RetargetConfig&);
    std::size_t edges;
    std::size_t triples;
    std::size_t antirev;
    bool offsets;
  };
  // Binding the thumb adds its 4 edges and removes the triples. Skip counts above 3 act like 3,
  // even 2^40, which would become 0 if cut to 32 bits. A NaN weight turns anti-reversal off,
  // whereas a NaN offset counts as an offset and -0.0 does not.
  const Case cases[] = {
      {"built-in", [](RetargetConfig&) {}, 16, 2, 10, false},
      {"thumb bound", [](RetargetConfig& c) { c.topo.thumb_free = false; }, 20, 0, 10, false},
      {"skip none", [](RetargetConfig& c) { c.topo.thumb_rel_skip_proximal = 0; }, 16, 3, 10, false},
      {"skip all", [](RetargetConfig& c) { c.topo.thumb_rel_skip_proximal = 3; }, 16, 0, 10, false},
      {"skip more", [](RetargetConfig& c) { c.topo.thumb_rel_skip_proximal = 1ull << 40; }, 16, 0,
       10, false},
      {"antirev off", [](RetargetConfig& c) { c.topo.lambda_antirev = 0.0; }, 16, 2, 0, false},
      {"antirev nan",
       [](RetargetConfig& c) { c.topo.lambda_antirev = std::numeric_limits<double>::quiet_NaN(); },
       16, 2, 0, false},
      {"zero offsets", [](RetargetConfig& c) { c.wrist_offset_m = {0.0, -0.0, 0.0}; }, 16, 2, 10,
       false},
      {"wrist offset", [](RetargetConfig& c) { c.wrist_offset_m = {0.0, 0.0, 0.01}; }, 16, 2, 10,
       true},
      {"thumb offset", [](RetargetConfig& c) { c.thumb_offset_m = {-0.01, 0.0, 0.0}; }, 16, 2, 10,
       true},
      {"nan offset",
       [](RetargetConfig& c) { c.thumb_offset_m = {std::numeric_limits<double>::quiet_NaN(), 0, 0}; },
       16, 2, 10, true},
  };
  for (const Case& c : cases) {
    RetargetConfig config = builtin_config(HandModel::KivoHand, left);
    c.edit(config);
    // Read before the configuration is moved into the build.
    const bool thumb_free = config.topo.thumb_free;
    auto opt = TopoOptimizer::build(std::move(config), urdf, left);
    ASSERT_TRUE(opt) << c.name << ": " << opt.error().message();
    EXPECT_EQ(opt->source_edges.size(), c.edges) << c.name;
    if (!thumb_free) {
      EXPECT_EQ(opt->source_edges, skeleton(true));
      std::array<double, kKeypointCount> ones;
      ones.fill(1.0);
      // With the thumb bound, its keypoints 1 to 3 regain full Laplacian weight.
      EXPECT_EQ(opt->lap_weights, ones);
    }
    EXPECT_EQ(opt->thumb_triples.size(), c.triples) << c.name;
    EXPECT_EQ(opt->antirev_joints.size(), c.antirev) << c.name;
    EXPECT_EQ(opt->has_offsets, c.offsets) << c.name;
  }
}

TEST(OptimizerBuild, UnprefixedNamesAndErrors) {
  const HandSide left = HandSide::Left;
  const std::string_view urdf = builtin_text(HandModel::KivoHand, left);
  const TopoOptimizer reference = test::builtin_optimizer(test::kBuiltins[0]);

  RetargetConfig bare = builtin_config(HandModel::KivoHand, left);
  // Drops the side prefix without checking for it, so it suits only names known to start with
  // "left_".
  auto strip = [](std::string& s) { s = s.substr(5); };  // drop "left_"
  strip(bare.palm_link);
  for (auto* list : {&bare.tip_links, &bare.pip_links, &bare.dip_links, &bare.link1_links,
                     &bare.link2_links}) {
    for (std::string& s : *list) strip(s);
  }
  auto opt = TopoOptimizer::build(bare, urdf, left);
  ASSERT_TRUE(opt) << opt.error().message();
  // Names without the side prefix must resolve to the same links as the full ones, so the derived
  // tables match the reference too.
  EXPECT_EQ(opt->keypoint_links, reference.keypoint_links);
  EXPECT_EQ(opt->antirev_joints, reference.antirev_joints);
  EXPECT_EQ(opt->source_edges, reference.source_edges);

  struct Case {
    std::string name;
    void (*edit)(RetargetConfig&);
    std::string expected;
  };
  // Errors quote the name as configured. The palm link does exist, so the second case gets past
  // the name lookup and fails only because no actuated joint lies above it.
  const Case cases[] = {
      {"missing keypoint link", [](RetargetConfig& c) { c.dip_links[2] = "left_finger3_link9"; },
       "link not found: 'left_finger3_link9'"},
      {"pip without actuated joint", [](RetargetConfig& c) { c.pip_links[1] = "left_palm_link"; },
       "urdf error: link 'left_palm_link' has no actuated ancestor joint"},
      {"missing tip", [](RetargetConfig& c) { c.tip_links[4] = "tip"; }, "link not found: 'tip'"},
  };
  for (const Case& c : cases) {
    RetargetConfig config = builtin_config(HandModel::KivoHand, left);
    c.edit(config);
    auto r = TopoOptimizer::build(std::move(config), urdf, left);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.expected) << c.name;
  }
  RetargetConfig no_antirev = builtin_config(HandModel::KivoHand, left);
  no_antirev.pip_links[1] = "left_palm_link";
  no_antirev.topo.lambda_antirev = 0.0;
  // The palm link that failed above is accepted here: with the anti-reversal weight at 0, no
  // actuated joint is needed for the pip links.
  EXPECT_TRUE(TopoOptimizer::build(no_antirev, urdf, left));
}

// Keypoints a human hand would show if it matched the robot at joints q, seen from an arbitrary
// position and rotation.
Keypoints hand_at(const TopoOptimizer& opt, const JointVector& q, const Eigen::Isometry3d& motion) {
  const Keypoints robot = test::robot_keypoints(opt, q);
  Keypoints out;
  for (std::size_t i = 0; i < kKeypointCount; ++i) out[i] = motion * robot[i];
  return out;
}

// The three lists grow together, one entry per stage call, so index 2 is the first stage of the
// second step when both stages run.
struct RunnerLog {
  std::vector<int> stages;
  std::vector<int> budgets;
  std::vector<JointVector> starts;
};

// Records each stage call and moves the point to `target` (per stage).
TopoOptimizer::StageRunner recording_runner(RunnerLog& log, std::function<JointVector(int)> target,
                                            int code = 5) {
  // Holds the log by reference, so the log has to outlive the runner's last call. The default code
  // 5 is one the optimizer accepts as success.
  return [&log, target, code](int stage, int maxeval, std::span<double, kJointCount> x) {
    log.stages.push_back(stage);
    log.budgets.push_back(maxeval);
    // The start must be copied before the target is written, since x carries both the start in and
    // the result out.
    log.starts.push_back(Eigen::Map<JointVector>(x.data()));
    const JointVector t = target(stage);
    std::copy(t.data(), t.data() + kJointCount, x.begin());
    return code;
  };
}

TEST(Solve, FilterWarmStartAndReset) {
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  TopoOptimizer opt = test::builtin_optimizer(test::kBuiltins[1]);
  const Keypoints frame = hand_at(opt, rnd.joints_within(opt.model), rnd.rigid_motion());
  JointVector mid;
  for (std::size_t j = 0; j < kJointCount; ++j) {
    mid[static_cast<Eigen::Index>(j)] = 0.5 * (opt.bounds[j].first + opt.bounds[j].second);
  }
  RunnerLog log;
  JointVector target = rnd.joints_within(opt.model);
  target[0] = 5.0;  // beyond the upper limit: clamped
  // The lambda reads `target` by reference, so assigning to it between steps changes what the next
  // stages return.
  opt.set_stage_runner(recording_runner(log, [&](int) { return target; }));

  auto first = opt.step(frame);
  ASSERT_TRUE(first) << first.error().message();
  // A frame without history gets the larger budgets, 50 and 80 evaluations, and starts from the
  // middle of the joint ranges.
  EXPECT_EQ(log.budgets, (std::vector<int>{50, 80}));
  EXPECT_EQ(log.starts[0], mid);
  JointAngles expected_first;
  for (std::size_t j = 0; j < kJointCount; ++j) {
    // The first output is not filtered, because there is no earlier value to blend with: it is the
    // target itself, with joint 0 cut back to its upper limit.
    expected_first[j] = static_cast<float>(j == 0 ? opt.bounds[0].second : target[static_cast<Eigen::Index>(j)]);
  }
  EXPECT_EQ(*first, expected_first);
  for (std::size_t j = 0; j < kJointCount; ++j) {
    // The stored solution equals the f32 output widened to double, not the optimiser's own double,
    // hence the exact comparison.
    EXPECT_EQ((*opt.prev_solution())[static_cast<Eigen::Index>(j)], static_cast<double>((*first)[j]));
  }

  const JointVector second_target = rnd.joints_within(opt.model);
  target = second_target;
  auto second = opt.step(frame);
  ASSERT_TRUE(second);
  // Later frames start near the answer and get by with 1 and 10 evaluations.
  EXPECT_EQ(log.budgets, (std::vector<int>{50, 80, 1, 10}));
  for (std::size_t j = 0; j < kJointCount; ++j) {
    EXPECT_EQ(log.starts[2][static_cast<Eigen::Index>(j)], static_cast<double>((*first)[j]));
    const float out = static_cast<float>(second_target[static_cast<Eigen::Index>(j)]);
    const float s = (*first)[j];
    // With alpha 0.2 an output of 0.5 followed by a solution of 1.0 gives 0.6. The expression is
    // kept in f32 and in this order because the comparison is exact.
    EXPECT_EQ((*second)[j], s + (out - s) * 0.2f) << j;
  }

  // A frame with a NaN leaves the state alone.
  const auto prev = opt.prev_solution();
  const auto filter = opt.filter_state();
  Keypoints bad = frame;
  bad[7].x() = std::numeric_limits<double>::quiet_NaN();
  auto failed = opt.step(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid keypoints: contains NaN or Inf");
  EXPECT_EQ(opt.prev_solution(), prev);
  EXPECT_EQ(opt.filter_state(), filter);
  // The bad frame was rejected before either stage ran, so the count stays at the 4 calls of the
  // two good frames.
  EXPECT_EQ(log.stages.size(), 4u);

  // After a reset the next step is a first frame again: large budgets, mid-range start and an
  // unfiltered result.
  opt.reset();
  EXPECT_FALSE(opt.prev_solution());
  EXPECT_FALSE(opt.filter_state());
  auto again = opt.step(frame);
  ASSERT_TRUE(again);
  EXPECT_EQ(log.budgets, (std::vector<int>{50, 80, 1, 10, 50, 80}));
  EXPECT_EQ(log.starts[4], mid);
  for (std::size_t j = 0; j < kJointCount; ++j) {
    EXPECT_EQ((*again)[j], static_cast<float>(second_target[static_cast<Eigen::Index>(j)]));
  }
}

TEST(Solve, FilterCoefficients) {
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  // The two ends of the filter: 1 follows each new solution, while 0 holds the first output for
  // good.
  for (double alpha : {1.0, 0.0}) {
    RetargetConfig config = builtin_config(HandModel::KivoHand, HandSide::Right);
    config.lp_alpha = alpha;
    auto opt = TopoOptimizer::build(config, builtin_text(HandModel::KivoHand, HandSide::Right),
                                    HandSide::Right);
    ASSERT_TRUE(opt);
    const Keypoints frame = hand_at(*opt, rnd.joints_within(opt->model), rnd.rigid_motion());
    RunnerLog log;
    JointVector target;
    opt->set_stage_runner(recording_runner(log, [&](int) { return target; }));
    std::optional<JointAngles> first;
    for (int i = 0; i < 3; ++i) {
      // The keypoints stay the same; only the runner's answer changes, so the output differences
      // come from the filter alone.
      target = rnd.joints_within(opt->model);
      auto r = opt->step(frame);
      ASSERT_TRUE(r);
      if (!first) first = *r;
      for (std::size_t j = 0; j < kJointCount; ++j) {
        const float unfiltered = static_cast<float>(target[static_cast<Eigen::Index>(j)]);
        if (alpha == 1.0) {
          // s + (out - s) * 1 rounds twice in f32: equal up to rounding.
          EXPECT_NEAR((*r)[j], unfiltered, 1e-6);
        } else {
          EXPECT_EQ((*r)[j], (*first)[j]);
        }
      }
    }
  }
}

TEST(Solve, StageResults) {
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  struct Case {
    int code;
    const char* status;  // nullptr: success, no warning
  };
  // Codes 1 to 6 count as success. Codes -1 to -5 have names of their own, and 0, 7 and -6 probe
  // just outside the known range.
  const Case cases[] = {{1, nullptr},  {2, nullptr},  {3, nullptr},
                        {4, nullptr},  {5, nullptr},  {6, nullptr},
                        {-1, "Failure"}, {-2, "InvalidArgs"}, {-3, "OutOfMemory"},
                        {-4, "RoundoffLimited"}, {-5, "ForcedStop"}, {0, "UnexpectedError"},
                        {7, "UnexpectedError"},  {-6, "UnexpectedError"}};
  for (const Case& c : cases) {
    TopoOptimizer opt = test::builtin_optimizer(test::kBuiltins[2]);
    const Keypoints frame = hand_at(opt, rnd.joints_within(opt.model), rnd.rigid_motion());
    RunnerLog log;
    const JointVector target = rnd.joints_within(opt.model);
    opt.set_stage_runner(recording_runner(log, [&](int) { return target; }, c.code));
    log::ScopedCapture cap("trace");
    auto r = opt.step(frame);
    ASSERT_TRUE(r) << c.code;
    // A failed stage's result is discarded although the runner has already overwritten x. Both
    // stages fail here, so the mid-range start comes out, and step still succeeds.
    const JointVector expected = c.status ? log.starts[0] : target;  // failures keep the start
    for (std::size_t j = 0; j < kJointCount; ++j) {
      EXPECT_EQ((*r)[j], static_cast<float>(expected[static_cast<Eigen::Index>(j)])) << c.code;
    }
    const auto warnings = cap.find("[TopoOptimizer] stage failed", "kivo_retargeting::topo");
    if (c.status) {
      // One warning per stage: a failure in the first stage does not stop the second from running.
      ASSERT_EQ(warnings.size(), 2u) << c.code;
      EXPECT_EQ(warnings[0].message, fmt::format("[TopoOptimizer] stage failed: {}", c.status));
      EXPECT_EQ(warnings[0].level, log::Level::Warn);
    } else {
      EXPECT_TRUE(warnings.empty()) << c.code;
    }
  }
}

TEST(Solve, Budgets) {
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  struct Case {
    std::uint64_t stage1;
    std::uint64_t stage2;
    std::vector<int> passed;  // budgets the optimiser sees; a 0 budget skips the stage
  };
  // Budgets are 64-bit in the configuration but an int for the runner, so larger values are capped
  // at INT_MAX instead of wrapping. 2147483647 is INT_MAX itself and passes unchanged, while
  // 2147483648 is the first value to be capped.
  const Case cases[] = {
      {0, 80, {80}},
      {50, 0, {50}},
      {0, 0, {}},
      {1ull << 40, 2147483648ull, {INT_MAX, INT_MAX}},
      {2147483647ull, 7, {INT_MAX, 7}},
  };
  for (const Case& c : cases) {
    RetargetConfig config = builtin_config(HandModel::KivoHand2, HandSide::Left);
    config.topo.first_frame_stage1_maxeval = c.stage1;
    config.topo.first_frame_stage2_maxeval = c.stage2;
    auto opt = TopoOptimizer::build(config, builtin_text(HandModel::KivoHand2, HandSide::Left),
                                    HandSide::Left);
    ASSERT_TRUE(opt);
    const Keypoints frame = hand_at(*opt, rnd.joints_within(opt->model), rnd.rigid_motion());
    RunnerLog log;
    // eval() turns Eigen's zero expression into a plain JointVector, which the runner can then
    // copy from.
    opt->set_stage_runner(recording_runner(log, [](int) { return JointVector::Zero().eval(); }));
    ASSERT_TRUE(opt->step(frame));
    EXPECT_EQ(log.budgets, c.passed) << c.stage1 << " " << c.stage2;
  }

  // Through the optimiser itself: both budgets 0 return the clamped mid-range start.
  RetargetConfig config = builtin_config(HandModel::KivoHand, HandSide::Left);
  // No runner is installed from here on, so this also shows that a zero budget is handled before
  // the real optimiser, without a failure being logged.
  config.topo.first_frame_stage1_maxeval = 0;
  config.topo.first_frame_stage2_maxeval = 0;
  auto opt = TopoOptimizer::build(config, builtin_text(HandModel::KivoHand, HandSide::Left),
                                  HandSide::Left);
  ASSERT_TRUE(opt);
  log::ScopedCapture cap("trace");
  auto r = opt->step(hand_at(*opt, rnd.joints_within(opt->model), rnd.rigid_motion()));
  ASSERT_TRUE(r);
  for (std::size_t j = 0; j < kJointCount; ++j) {
    EXPECT_EQ((*r)[j], static_cast<float>(0.5 * (opt->bounds[j].first + opt->bounds[j].second)));
  }
  EXPECT_TRUE(cap.find("stage failed").empty());
}

TEST(Solve, RoundTrip) {
  Random rnd;
  SCOPED_TRACE(rnd.trace());
  for (const test::Builtin& b : test::kBuiltins) {
    TopoOptimizer opt = test::builtin_optimizer(b);
    for (int trial = 0; trial < 3; ++trial) {
      JointVector target = rnd.joints_within(opt.model);
      for (std::uint32_t j : opt.antirev_joints) {
        // The anti-reversal loss pushes negative angles back towards zero, so a negative target on
        // these joints could not be recovered. The lower bound is therefore raised to 0.
        target[j] = rnd.uniform(std::max(0.0, opt.model.joint_limits[j].first),
                                opt.model.joint_limits[j].second);
      }
      const Keypoints frame = hand_at(opt, target, rnd.rigid_motion());
      // Keeps the previous trial's solution and filter state from leaking into this one.
      opt.reset();
      JointAngles out{};
      // The filter needs repeated frames to settle: at alpha 0.2 the first output's share shrinks
      // by 0.8 per step, to about 0.0015 after 29 further steps. The small later budgets also
      // refine the solution step by step.
      for (int i = 0; i < 30; ++i) {
        auto r = opt.step(frame);
        ASSERT_TRUE(r) << r.error().message();
        out = *r;
      }
      double thumb = 0.0;
      for (std::size_t j = 0; j < kJointCount; ++j) {
        const double err = std::abs(out[j] - target[static_cast<Eigen::Index>(j)]);
        // Joints 0 to 3 are the thumb. The built-in configurations leave it out of the direction
        // edges, so its error is recorded and printed but not bounded.
        if (j < 4) {
          thumb = std::max(thumb, err);
        } else {
          EXPECT_LT(err, 0.1) << b.name << " joint " << j << " target "
                              << target[static_cast<Eigen::Index>(j)];
        }
      }
      RecordProperty(fmt::format("thumb_error_{}_{}", b.name, trial), fmt::format("{:.4f}", thumb));
      std::printf("%s: largest thumb error %.4f rad\n", b.name, thumb);
    }
  }
}

}  // namespace
}  // namespace kivo::retargeting
