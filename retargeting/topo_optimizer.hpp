#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "retargeting/config.hpp"
#include "retargeting/error.hpp"
#include "retargeting/robot.hpp"
#include "retargeting/topo_graph.hpp"
#include "retargeting/topo_losses.hpp"

struct nlopt_opt_s;

/// The per-side retargeting optimizer: construction and the per-frame solve.
/// One thread at a time.
namespace kivo::retargeting {

using JointAngles = std::array<float, kJointCount>;

class TopoOptimizer;

/// What the objectives read: the optimizer, the smoothness reference and the
/// frame's graph. `buffers` is scratch space reused by every evaluation.
struct ObjectiveContext {
  const TopoOptimizer* optimizer = nullptr;
  JointVector q_ref = JointVector::Zero();
  const TopoGraph* graph = nullptr;
  KeypointBuffers* buffers = nullptr;
  /// Set when the objective caught an exception (the run was force-stopped).
  nlopt_opt_s* handle = nullptr;
  std::exception_ptr error;
};

/// Optimiser objective callbacks (NLopt signature); `context` is an
/// `ObjectiveContext`. The gradient is written when `grad` is not null.
double stage1_objective(unsigned n, const double* x, double* grad, void* context);
double stage2_objective(unsigned n, const double* x, double* grad, void* context);

/// The two-stage optimisation of one hand side, keeping the last solution
/// as the next start. Owns its robot model and solver state; one thread at
/// a time.
class TopoOptimizer {
 public:
  /// Builds the optimizer of one side from a resolved configuration.
  [[nodiscard]] static std::expected<TopoOptimizer, RetargetError> build(RetargetConfig config,
                                                                        std::string_view urdf,
                                                                        HandSide side);
  /// The built-in configuration and robot description of a hand profile.
  [[nodiscard]] static std::expected<TopoOptimizer, RetargetError> build_builtin(HandModel model,
                                                                                HandSide side);

  TopoOptimizer(TopoOptimizer&&) noexcept;
  TopoOptimizer& operator=(TopoOptimizer&&) noexcept;
  ~TopoOptimizer();

  /// One frame of 21 keypoints to 20 filtered joint angles.
  [[nodiscard]] std::expected<JointAngles, RetargetError> step(const Keypoints& keypoints);
  /// Forgets the warm start and the filter state.
  void reset();

  /// Replaces the optimiser run of a stage (1 or 2), for tests: it gets the
  /// evaluation budget as passed to the optimiser and the start point to
  /// change in place, and returns an NLopt result code.
  using StageRunner =
      std::function<int(int stage, int maxeval, std::span<double, kJointCount> x)>;
  void set_stage_runner(StageRunner runner) { runner_ = std::move(runner); }

  const std::optional<JointVector>& prev_solution() const { return prev_solution_; }
  const std::optional<JointAngles>& filter_state() const { return filter_state_; }

  /// Computes the robot keypoints and Jacobians at q into `buffers`.
  void robot_keypoints(const JointVector& q, KeypointBuffers& buffers) const;

  // Tables and values fixed at construction.
  RobotModel model;
  std::array<std::uint32_t, kKeypointCount> keypoint_links{};
  std::array<std::optional<std::uint32_t>, kKeypointCount> keypoint_parents{};
  std::vector<Edge> source_edges;
  std::array<double, kKeypointCount> vertex_weights{};
  std::array<double, kKeypointCount> lap_weights{};
  std::vector<Triple> thumb_triples;
  std::vector<std::uint32_t> antirev_joints;
  std::vector<std::pair<double, double>> bounds;
  TopoConfig topo;
  std::size_t joint_count = kJointCount;
  float lp_alpha = 0.0f;
  Vec3d rotation_deg{0.0, 0.0, 0.0};
  Vec3d wrist_offset_m{0.0, 0.0, 0.0};
  Vec3d thumb_offset_m{0.0, 0.0, 0.0};
  HandSide side = HandSide::Right;
  bool has_offsets = false;

 private:
  TopoOptimizer();

  struct OptDeleter {
    void operator()(nlopt_opt_s* opt) const;
  };
  using OptHandle = std::unique_ptr<nlopt_opt_s, OptDeleter>;

  /// Runs one stage from `x` (changed in place to its result).
  void run_stage(int stage, std::uint64_t budget, JointVector& x, ObjectiveContext& ctx);
  void clamp(JointVector& x) const;

  std::optional<JointVector> prev_solution_;
  std::optional<JointAngles> filter_state_;
  std::array<OptHandle, 2> stages_;
  std::unique_ptr<KeypointBuffers> buffers_;
  StageRunner runner_;
};

}  // namespace kivo::retargeting
