#include "sdk/algorithms/hand_ik_solver.hpp"

#include <cmath>

#include <Eigen/Geometry>
#include <fmt/core.h>

#include "base/log.hpp"
#include "sdk/algorithms/hand_solver_state.hpp"
#include "telvar/algo/hand_model.hpp"
#include "telvar/urdf/urdf_document.hpp"

namespace kivo::sdk::algorithms::hand_ik_solver {
namespace {

using std::chrono::steady_clock;

core::schema::Pose to_pose(const telvar::algo::Rigid& t) {
  const Eigen::Quaterniond q(t.rotation);
  core::schema::Pose out;
  out.position = {static_cast<float>(t.translation.x()), static_cast<float>(t.translation.y()),
                  static_cast<float>(t.translation.z())};
  out.orientation = {static_cast<float>(q.x()), static_cast<float>(q.y()),
                     static_cast<float>(q.z()), static_cast<float>(q.w())};
  return out;
}

// Chain positions (the root counting as 0) of the three landmarks before each tip.
constexpr std::array<std::size_t, 3> kThumbLandmarks{1, 5, 6};
constexpr std::array<std::size_t, 3> kFingerLandmarks{3, 4, 5};

void warn_overshoots(hand_solver::HandSolverState& solver, std::size_t finger,
                     std::span<const double> angles, std::size_t movable) {
  const steady_clock::time_point now = solver.clock();
  const auto& joints = solver.finger_joints[finger];
  for (std::size_t j = 0; j < movable && j < joints.size() && j < angles.size(); ++j) {
    if (!joints[j].limits) continue;
    const auto [lower, upper] = *joints[j].limits;
    const double value = angles[j];
    double overshoot = 0.0;
    if (value < lower) {
      overshoot = lower - value;
    } else if (value > upper) {
      overshoot = value - upper;
    }
    if (!(overshoot > 1e-6)) continue;
    auto [it, fresh] = solver.overshoot_log.try_emplace({finger, j}, now);
    if (!fresh) {
      if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count() < 10) continue;
      it->second = now;
    }
    KIVO_WARN(kTarget,
              "hand_ik: joint '{}' (finger {}, dof {}) overshoot {:.3f} rad (val={:.6f}, "
              "limit=[{:.6f}, {:.6f}]); clamping",
              joints[j].name, finger, j, overshoot, value, lower, upper);
  }
}

double clamped(double value, const std::optional<std::pair<double, double>>& limits) {
  if (!limits) return value;
  if (!(value >= limits->first)) return limits->first;  // NaN too
  if (value > limits->second) return limits->second;
  return value;
}

}  // namespace

SdkResult<HandSolveOutput> solve(hand_solver::HandSolver& handle,
                                 const core::schema::EmfPoseArray& poses) {
  hand_solver::HandSolverState& solver = handle.state();
  if (poses.poses.size() != 5) {
    return std::unexpected(SdkError::internal(fmt::format("hand_solver({}): expected 5 EMF poses, got {}",
                                                          solver.right ? "Right" : "Left",
                                                          poses.poses.size())));
  }
  std::array<telvar::api::FingerPose, 5> targets;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& p = poses.poses[i].pose;
    targets[i].position = p.position;
    targets[i].orientation = {p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w};
    targets[i].confidence = poses.poses[i].confidence;
  }
  const telvar::api::IkSolution solution = solver.ik.solve_poses(targets);

  HandSolveOutput out;
  out.angles.header = poses.header;
  out.angles.fingers.resize(5);
  for (std::size_t i = 0; i < 5; ++i) {
    auto& finger = out.angles.fingers[i];
    const std::size_t offset = telvar::algo::theta_offset(i);
    const std::size_t count = telvar::algo::theta_length(i);
    for (std::size_t k = 0; k < count && k < finger.angles.size(); ++k) {
      finger.angles[k] = solution.theta[offset + k];
    }
    finger.confidence = (double{poses.poses[i].confidence} + solution.confidence[i]) * 0.5;
    out.finger_confidence[i] = finger.confidence;
  }

  for (std::size_t i = 0; i < 5; ++i) {
    const auto& joints = solver.finger_joints[i];
    // At most five by construction (`hand_solver::build`).
    const std::size_t movable = std::min(joints.size(), hand_solver::kMaxFingerJoints);
    const auto& angles = out.angles.fingers[i].angles;
    warn_overshoots(solver, i, angles, movable);
    for (std::size_t j = 0; j < movable; ++j) {
      solver.fk_chain.set_position(joints[j].node, clamped(angles[j], joints[j].limits));
    }
  }
  solver.fk_chain.refresh();

  out.joints.reserve(kSkeletonJointNames.size());
  std::size_t name = 0;
  auto add_joint = [&](const core::schema::Pose& pose) {
    out.joints.push_back({std::string(kSkeletonJointNames[name++]), pose, 0.0F});
  };
  add_joint(core::schema::Pose::identity());
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& chain = solver.tip_chains[i];
    out.tips[i] = to_pose(solver.fk_chain.world(chain.back()));
    for (std::size_t position : i == 0 ? kThumbLandmarks : kFingerLandmarks) {
      // Position 0 is the chain's root link; node k of the chain sits at k + 1.
      add_joint(position >= 1 && position <= chain.size()
                    ? to_pose(solver.fk_chain.world(chain[position - 1]))
                    : core::schema::Pose::identity());
    }
    add_joint(out.tips[i]);
  }
  return out;
}

SdkResult<WristToEmfTx> from_urdf(std::string_view urdf) {
  auto doc = telvar::urdf::parse(urdf);
  if (!doc) return std::unexpected(SdkError::internal("Failed to parse URDF string: " + doc.error()));
  const telvar::urdf::Joint* joint = doc->find_joint("emf_tx_base_fixed");
  if (joint == nullptr) {
    KIVO_WARN(kTarget,
              "hand_ik: URDF missing 'emf_tx_base_fixed' joint, using identity wrist→emf_tx "
              "(downstream tf_static / tip_poses will be wrong)");
    return WristToEmfTx{};
  }
  // Fixed-axis roll, then pitch, then yaw, in double; only the result is narrowed.
  const auto [roll, pitch, yaw] = joint->origin_rpy;
  const double sr = std::sin(roll / 2.0), cr = std::cos(roll / 2.0);
  const double sp = std::sin(pitch / 2.0), cp = std::cos(pitch / 2.0);
  const double sy = std::sin(yaw / 2.0), cy = std::cos(yaw / 2.0);
  WristToEmfTx out;
  out.rotation = {static_cast<float>(sr * cp * cy - cr * sp * sy),
                  static_cast<float>(sr * cp * sy + cr * sp * cy),
                  static_cast<float>(cr * cp * sy - sr * sp * cy),
                  static_cast<float>(cr * cp * cy + sr * sp * sy)};
  const auto& xyz = joint->origin_xyz;
  out.translation = {static_cast<float>(xyz[0]), static_cast<float>(xyz[1]),
                     static_cast<float>(xyz[2])};
  return out;
}

}  // namespace kivo::sdk::algorithms::hand_ik_solver
