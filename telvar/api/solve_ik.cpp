#include "telvar/api/solve_ik.hpp"

#include <cmath>

#include <fmt/core.h>

#include "base/log.hpp"
#include "telvar/algo/hand_chain.hpp"
#include "telvar/algo/hand_model.hpp"
#include "telvar/api/ik_pool.hpp"
#include "telvar/api/temp_file.hpp"

namespace kivo::telvar::api {

namespace {

constexpr const char* kLogTarget = "kivo_telvar::api::solve_ik";
constexpr const char* kFromUrdf = "QpIkSolver from_urdf";
constexpr double kConfidenceRange = 0.02;

SolveIkError io_error(const char* context, int err) {
  SolveIkError e;
  e.kind = SolveIkError::Kind::Io;
  e.context = context;
  e.io = std::error_code(err, std::generic_category());
  e.source = e.io.message();
  return e;
}

SolveIkError config_error(std::string source) {
  SolveIkError e;
  e.kind = SolveIkError::Kind::Config;
  e.context = kFromUrdf;
  e.source = std::move(source);
  return e;
}

algo::IkTarget target_of(const FingerPose& pose, double scale) {
  algo::IkTarget target;
  target.position = algo::Vec3(pose.position[0], pose.position[1], pose.position[2]) * scale;
  double x = pose.orientation[0];
  double y = pose.orientation[1];
  double z = pose.orientation[2];
  double w = pose.orientation[3];
  // A zero quaternion turns into NaN here; the solver leaves such a finger alone.
  const double norm = std::sqrt(x * x + y * y + z * z + w * w);
  x /= norm;
  y /= norm;
  z /= norm;
  w /= norm;
  target.rotation << 1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - z * w), 2.0 * (x * z + y * w),
      2.0 * (x * y + z * w), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - x * w),
      2.0 * (x * z - y * w), 2.0 * (y * z + x * w), 1.0 - 2.0 * (x * x + y * y);
  return target;
}

}  // namespace

std::string SolveIkError::message() const {
  switch (kind) {
    case Kind::UrdfFormat:
      return fmt::format("URDF format error: {}", context);
    case Kind::Io:
      return fmt::format("io error during {}", context);
    case Kind::Config:
      return fmt::format("config error during {}", context);
    case Kind::ThreadPool:
      return fmt::format("thread pool build error during {}", context);
  }
  return {};
}

bool is_left_hand_urdf(std::string_view urdf_text) {
  return urdf_text.find("<robot name=\"left_hand\">") != std::string_view::npos;
}

IkApiSolver::IkApiSolver(IkApiSolver&&) noexcept = default;
IkApiSolver& IkApiSolver::operator=(IkApiSolver&&) noexcept = default;
IkApiSolver::~IkApiSolver() = default;

std::expected<IkApiSolver, SolveIkError> IkApiSolver::from_urdf_str(
    std::string_view urdf_text, std::optional<algo::QpIkConfig> config) {
  const bool left = is_left_hand_urdf(urdf_text);
  auto tx_base = reroot_to_tx_base(urdf_text);
  if (!tx_base) {
    SolveIkError e;
    e.kind = SolveIkError::Kind::UrdfFormat;
    e.context =
        "expected wrist-base URDF (from CalibrationResult::urdf_xml()); inverse reroot failed";
    e.source = tx_base.error().message();
    e.urdf = std::move(tx_base.error());
    return std::unexpected(std::move(e));
  }
  auto file = TempUrdf::write(*tx_base);
  if (!file) return std::unexpected(io_error(file.error().context, file.error().error));

  algo::JointLimits limits = algo::joint_limits::default_limits();
  if (left) limits = algo::mirror::mirror_joint_limits(limits);
  const algo::QpIkConfig cfg = config.value_or(algo::QpIkConfig{});

  IkApiSolver out;
  out.solvers_.reserve(5);
  for (std::size_t i = 0; i < 5; ++i) {
    if (auto valid = cfg.validate(); !valid) return std::unexpected(config_error(valid.error()));
    auto chain = algo::UrdfHandChain::load(file->path());
    if (!chain) return std::unexpected(config_error(chain.error()));
    for (std::size_t f = 0; f < 5; ++f) {
      if (chain->finger_dof(f) > algo::kMaxQpJoints) {
        return std::unexpected(
            config_error(fmt::format("finger {} has {} movable joints; at most {} are supported", f,
                                     chain->finger_dof(f), algo::kMaxQpJoints)));
      }
    }
    algo::QpIkSolver& solver = out.solvers_.emplace_back(
        std::make_unique<algo::UrdfHandChain>(std::move(*chain)), limits, cfg, 1.0, 1.0);
    if (left) {
      // The rest pose is a right hand's, like the limits: a left hand's angles
      // have the other sign, else its fingers would be pulled into extension.
      for (std::size_t f = 0; f < 5; ++f) {
        solver.set_rest_pose(f, algo::mirror::mirror_finger_angles(f, algo::finger_rest_pose(f)));
      }
      solver.reset();
    }
  }
  // Tests assert this line.
  KIVO_INFO(kLogTarget, "telvar IK solver: detected {} URDF, joint limits {}",
            left ? "left-hand" : "right-hand",
            left ? "Y-mirrored (X/Z joints flipped)" : "default");
  return out;
}

IkSolution IkApiSolver::solve_poses(std::span<const FingerPose, 5> poses) {
  const double scale = solvers_[0].target_scale();
  std::array<algo::IkTarget, 5> targets;
  for (std::size_t i = 0; i < 5; ++i) targets[i] = target_of(poses[i], scale);

  std::array<algo::FingerSolution, 5> solutions;
  auto solve_one = [&](std::size_t i) { solutions[i] = solvers_[i].solve_finger(i, targets[i]); };
  if (parallel_ && pool_) {
    // A finger runs on the caller or a worker, whichever claims it first:
    // solver i is only ever used by one thread at a time either way.
    pool_->run_shared(solve_one);
  } else {
    for (std::size_t i = 0; i < 5; ++i) solve_one(i);
  }

  IkSolution out;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t offset = algo::theta_offset(i);
    const std::size_t count = std::min(solutions[i].angles.size(), algo::theta_length(i));
    std::copy_n(solutions[i].angles.begin(), count, out.theta.begin() + static_cast<long>(offset));
    const double ratio = std::fmin(solutions[i].position_error / kConfidenceRange, 1.0);
    out.confidence[i] = std::fmax(1.0 - ratio, 0.0);
  }
  return out;
}

std::expected<void, SolveIkError> IkApiSolver::set_parallel(bool enabled) {
  if (!enabled) {
    parallel_ = false;
    return {};
  }
  if (!pool_) {
    try {
      pool_ = std::make_unique<IkPool>(5, "telvar-ik-");
    } catch (const std::exception& ex) {
      SolveIkError e;
      e.kind = SolveIkError::Kind::ThreadPool;
      e.context = "lazy build IK parallel pool";
      e.source = ex.what();
      return std::unexpected(std::move(e));
    }
  }
  parallel_ = true;
  return {};
}

namespace detail {

void reset_to_rest(IkApiSolver& solver) {
  for (algo::QpIkSolver& s : solver.solvers_) s.reset();
}

}  // namespace detail

}  // namespace kivo::telvar::api
