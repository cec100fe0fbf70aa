#include "retargeting/topo_optimizer.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include <nlopt.h>

#include "base/log.hpp"
#include "base/result.hpp"
#include "telvar/nlopt_status.hpp"

namespace kivo::retargeting {
namespace {

constexpr const char* kTarget = "kivo_retargeting::topo";

RobotPoints points_of(const KeypointBuffers& b) { return {b.positions, b.jacobians}; }

ThumbRelation thumb_settings(const TopoOptimizer& opt) {
  return {opt.topo.lambda_thumb_rel, opt.topo.thumb_rel_full_rad, opt.topo.thumb_rel_off_rad,
          opt.topo.edge_eps, opt.thumb_triples};
}

template <class Body>
double guarded_objective(const double* x, double* grad, void* context, Body&& body) {
  auto* ctx = static_cast<ObjectiveContext*>(context);
  try {
    const Eigen::Map<const JointVector> q(x);
    ctx->optimizer->robot_keypoints(q, *ctx->buffers);
    TermValue total;
    body(*ctx, q, total);
    if (grad != nullptr) std::copy(total.gradient.data(), total.gradient.data() + kJointCount, grad);
    return total.value;
  } catch (...) {
    // Nothing may unwind through the optimiser's C frames: keep the
    // exception, stop the run and let the caller rethrow it afterwards.
    ctx->error = std::current_exception();
    if (ctx->handle != nullptr) nlopt_force_stop(ctx->handle);
    return HUGE_VAL;
  }
}

void add(TermValue& total, const TermValue& term) {
  total.value += term.value;
  total.gradient += term.gradient;
}

void add_shared_terms(const ObjectiveContext& ctx, const JointVector& q, TermValue& total) {
  const TopoOptimizer& opt = *ctx.optimizer;
  add(total, loss_smooth(q, ctx.q_ref, opt.topo.lambda_smooth));
  add(total, loss_thumb_relation(points_of(*ctx.buffers), *ctx.graph, thumb_settings(opt)));
  add(total, loss_antirev(q, opt.antirev_joints, opt.topo.lambda_antirev));
}

}  // namespace

double stage1_objective(unsigned, const double* x, double* grad, void* context) {
  return guarded_objective(
      x, grad, context, [](const ObjectiveContext& ctx, const JointVector& q, TermValue& total) {
        const TopoOptimizer& opt = *ctx.optimizer;
        add(total, loss_direction(points_of(*ctx.buffers), *ctx.graph, opt.topo.lambda_warm,
                                  opt.topo.edge_eps));
        add_shared_terms(ctx, q, total);
      });
}

double stage2_objective(unsigned, const double* x, double* grad, void* context) {
  return guarded_objective(
      x, grad, context, [](const ObjectiveContext& ctx, const JointVector& q, TermValue& total) {
        const TopoOptimizer& opt = *ctx.optimizer;
        add(total, loss_laplacian(points_of(*ctx.buffers), *ctx.graph, opt.topo.lambda_lap));
        add(total, loss_direction(points_of(*ctx.buffers), *ctx.graph, opt.topo.lambda_pose,
                                  opt.topo.edge_eps));
        add_shared_terms(ctx, q, total);
      });
}

void TopoOptimizer::OptDeleter::operator()(nlopt_opt_s* opt) const { nlopt_destroy(opt); }

TopoOptimizer::TopoOptimizer() : buffers_(std::make_unique<KeypointBuffers>()) {}
TopoOptimizer::TopoOptimizer(TopoOptimizer&&) noexcept = default;
TopoOptimizer& TopoOptimizer::operator=(TopoOptimizer&&) noexcept = default;
TopoOptimizer::~TopoOptimizer() = default;

std::expected<TopoOptimizer, RetargetError> TopoOptimizer::build(RetargetConfig config,
                                                                std::string_view urdf,
                                                                HandSide side) {
  TopoOptimizer t;
  t.model = KIVO_TRY(RobotModel::from_urdf(urdf, side, config.tip_links));

  t.keypoint_links[0] = KIVO_TRY(t.model.link_index(config.palm_link));
  for (std::size_t f = 0; f < 5; ++f) {
    t.keypoint_links[4 * f + 1] = KIVO_TRY(t.model.link_index(config.link2_links[f]));
    t.keypoint_links[4 * f + 2] = KIVO_TRY(t.model.link_index(config.pip_links[f]));
    t.keypoint_links[4 * f + 3] = KIVO_TRY(t.model.link_index(config.dip_links[f]));
    t.keypoint_links[4 * f + 4] = KIVO_TRY(t.model.link_index(config.tip_links[f]));
  }

  std::vector<Edge> skeleton;
  for (std::uint32_t f = 0; f < 5; ++f) {
    const std::array<std::uint32_t, 5> chain{0, 4 * f + 1, 4 * f + 2, 4 * f + 3, 4 * f + 4};
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) skeleton.emplace_back(chain[i], chain[i + 1]);
  }
  t.vertex_weights.fill(1.0);
  t.lap_weights.fill(1.0);
  if (!config.topo.thumb_free) {
    t.source_edges = skeleton;
  } else {
    const std::array<Edge, 4> thumb_edges{Edge{0, 1}, Edge{1, 2}, Edge{2, 3}, Edge{3, 4}};
    for (std::size_t i : {1, 2, 3}) {
      t.vertex_weights[i] = 0.0;
      t.lap_weights[i] = 0.0;
    }
    for (const Edge& e : skeleton) {
      if (std::find(thumb_edges.begin(), thumb_edges.end(), e) == thumb_edges.end()) {
        t.source_edges.push_back(e);
      }
    }
    const std::array<Triple, 3> windows{Triple{0, 1, 2}, Triple{1, 2, 3}, Triple{2, 3, 4}};
    const std::size_t skip =
        static_cast<std::size_t>(std::min<std::uint64_t>(config.topo.thumb_rel_skip_proximal, 3));
    t.thumb_triples.assign(windows.begin() + static_cast<std::ptrdiff_t>(skip), windows.end());
  }

  t.keypoint_parents[0] = std::nullopt;
  for (std::uint32_t f = 0; f < 5; ++f) {
    t.keypoint_parents[4 * f + 1] = 0u;
    for (std::uint32_t i = 2; i <= 4; ++i) t.keypoint_parents[4 * f + i] = 4 * f + i - 1;
  }

  if (config.topo.lambda_antirev > 0.0) {
    for (std::size_t f = 0; f < 5; ++f) {
      t.antirev_joints.push_back(KIVO_TRY(t.model.nearest_actuated_joint(config.pip_links[f])));
      t.antirev_joints.push_back(KIVO_TRY(t.model.nearest_actuated_joint(config.dip_links[f])));
    }
  }

  t.bounds = t.model.joint_limits;
  t.topo = config.topo;
  t.rotation_deg = config.rotation_deg;
  t.wrist_offset_m = config.wrist_offset_m;
  t.thumb_offset_m = config.thumb_offset_m;
  t.side = side;
  t.joint_count = kJointCount;
  t.lp_alpha = static_cast<float>(config.lp_alpha);
  t.has_offsets = false;
  for (const Vec3d* v : {&config.wrist_offset_m, &config.thumb_offset_m}) {
    for (double c : *v) {
      if (c != 0.0) t.has_offsets = true;  // NaN counts as set
    }
  }

  std::array<double, kJointCount> lower{}, upper{};
  for (std::size_t j = 0; j < kJointCount; ++j) {
    lower[j] = t.bounds[j].first;
    upper[j] = t.bounds[j].second;
  }
  for (OptHandle& h : t.stages_) {
    h.reset(nlopt_create(NLOPT_LD_SLSQP, static_cast<unsigned>(kJointCount)));
    if (!h) return std::unexpected(RetargetError::config("optimiser could not be created"));
    nlopt_set_lower_bounds(h.get(), lower.data());
    nlopt_set_upper_bounds(h.get(), upper.data());
    nlopt_set_ftol_abs(h.get(), t.topo.nlopt_ftol_abs);
    nlopt_set_ftol_rel(h.get(), 0.0);
    nlopt_set_xtol_rel(h.get(), 0.0);
    nlopt_set_xtol_abs1(h.get(), 0.0);
    nlopt_set_stopval(h.get(), -HUGE_VAL);
    nlopt_set_maxtime(h.get(), 0.0);
  }
  return t;
}

void TopoOptimizer::robot_keypoints(const JointVector& q, KeypointBuffers& buffers) const {
  model.keypoints_and_jacobians(q, keypoint_links, keypoint_parents, topo.edge_eps,
                                topo.robot_keypoint_backoff_m, buffers);
}

void TopoOptimizer::clamp(JointVector& x) const {
  const std::size_t n = std::min<std::size_t>(model.joint_limits.size(), kJointCount);
  for (std::size_t j = 0; j < n; ++j) {
    x[static_cast<Eigen::Index>(j)] = std::clamp(x[static_cast<Eigen::Index>(j)],
                                                 model.joint_limits[j].first,
                                                 model.joint_limits[j].second);
  }
}

void TopoOptimizer::run_stage(int stage, std::uint64_t budget, JointVector& x,
                              ObjectiveContext& ctx) {
  // NLopt reads a budget of 0 as "no limit": an empty budget skips the stage.
  if (budget == 0) return;
  const int maxeval = static_cast<int>(std::min<std::uint64_t>(budget, INT_MAX));
  const JointVector start = x;
  int code = 0;
  if (runner_) {
    code = runner_(stage, maxeval, std::span<double, kJointCount>(x.data(), kJointCount));
  } else {
    nlopt_opt_s* h = stages_[static_cast<std::size_t>(stage - 1)].get();
    ctx.handle = h;
    ctx.error = nullptr;
    nlopt_set_min_objective(h, stage == 1 ? stage1_objective : stage2_objective, &ctx);
    nlopt_set_maxeval(h, maxeval);
    double value = 0.0;
    code = nlopt_optimize(h, x.data(), &value);
    if (ctx.error) std::rethrow_exception(ctx.error);
  }
  if (code < 1 || code > 6) {
    KIVO_WARN(kTarget, "[TopoOptimizer] stage failed: {}",  // asserted
              telvar::nlopt_result_name(code).value_or("UnexpectedError"));
    x = start;
  }
}

std::expected<JointAngles, RetargetError> TopoOptimizer::step(const Keypoints& keypoints) {
  auto points = preprocess_keypoints(*this, keypoints);
  if (!points) return std::unexpected(std::move(points).error());

  JointVector q0;
  if (prev_solution_) {
    q0 = *prev_solution_;
  } else {
    for (std::size_t j = 0; j < kJointCount; ++j) {
      q0[static_cast<Eigen::Index>(j)] = 0.5 * (bounds[j].first + bounds[j].second);
    }
  }
  clamp(q0);
  ObjectiveContext ctx;
  ctx.optimizer = this;
  ctx.q_ref = prev_solution_ ? *prev_solution_ : q0;
  ctx.buffers = buffers_.get();

  auto graph = TopoGraph::build(*this, *points);
  if (!graph) return std::unexpected(std::move(graph).error());
  ctx.graph = &*graph;

  const bool first = !prev_solution_;
  const std::uint64_t budget1 =
      first ? topo.first_frame_stage1_maxeval : topo.later_frame_stage1_maxeval;
  const std::uint64_t budget2 =
      first ? topo.first_frame_stage2_maxeval : topo.later_frame_stage2_maxeval;

  JointVector x = q0;
  run_stage(1, budget1, x, ctx);
  clamp(x);
  run_stage(2, budget2, x, ctx);
  clamp(x);

  JointAngles out{};
  JointVector widened;
  for (std::size_t j = 0; j < kJointCount; ++j) {
    out[j] = static_cast<float>(x[static_cast<Eigen::Index>(j)]);
    widened[static_cast<Eigen::Index>(j)] = static_cast<double>(out[j]);
  }
  prev_solution_ = widened;
  if (filter_state_) {
    JointAngles& s = *filter_state_;
    for (std::size_t j = 0; j < kJointCount; ++j) s[j] = s[j] + (out[j] - s[j]) * lp_alpha;
    return s;
  }
  filter_state_ = out;
  return out;
}

void TopoOptimizer::reset() {
  prev_solution_.reset();
  filter_state_.reset();
}

std::expected<TopoOptimizer, RetargetError> TopoOptimizer::build_builtin(HandModel hand,
                                                                        HandSide side) {
  RawConfig raw = KIVO_TRY(RawConfig::from_yaml(builtin_config_text(hand)));
  RetargetConfig config = KIVO_TRY(RetargetConfig::resolve(raw, side));
  std::string path = KIVO_TRY(LinkNaming::expand_template(config.urdf_path, side_text(side), {}));
  std::string_view urdf = KIVO_TRY(builtin_urdf(path));
  return build(std::move(config), urdf, side);
}

}  // namespace kivo::retargeting
