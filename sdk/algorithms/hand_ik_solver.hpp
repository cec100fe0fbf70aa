#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema/records.hpp"
#include "sdk/algorithms/hand_solver.hpp"
#include "sdk/error/sdk_error.hpp"

/// One joint-angle solve: five finger poses in, angles, fingertips and the
/// hand skeleton out.
namespace kivo::sdk::algorithms::hand_ik_solver {

inline constexpr std::string_view kTarget = "kivo_sdk::algorithms::hand_ik_solver";

/// The 21 hand landmarks, wrist first, then four per finger.
inline constexpr std::array<std::string_view, 21> kSkeletonJointNames{
    "wrist",
    "thumb_cmc", "thumb_mcp", "thumb_ip", "thumb_tip",
    "index_finger_mcp", "index_finger_pip", "index_finger_dip", "index_finger_tip",
    "middle_finger_mcp", "middle_finger_pip", "middle_finger_dip", "middle_finger_tip",
    "ring_finger_mcp", "ring_finger_pip", "ring_finger_dip", "ring_finger_tip",
    "pinky_mcp", "pinky_pip", "pinky_dip", "pinky_tip"};

struct HandSolveOutput {
  /// The input header and five fingers; `angles` unclamped.
  core::schema::HandJointAngles angles;
  /// Fingertip poses in the wrist frame, thumb to pinky.
  std::array<core::schema::Pose, 5> tips{};
  /// The skeleton in the wrist frame (confidence 0: the readers assign it).
  std::vector<core::schema::SkeletonJoint> joints;
  std::array<double, 5> finger_confidence{};
};

/// Solves one frame of exactly five poses (thumb to pinky); otherwise the
/// Internal error "hand_solver({}): expected 5 EMF poses, got {}". Advances
/// the solver's warm start; forward kinematics uses the angles clamped into
/// their URDF limits, warning at most every 10 s per joint that overshoots.
[[nodiscard]] SdkResult<HandSolveOutput> solve(hand_solver::HandSolver& solver,
                                               const core::schema::EmfPoseArray& poses);

/// Where the EMF transmitter sits in the wrist frame (metres).
struct WristToEmfTx {
  core::schema::Quaternion<float> rotation{0.0F, 0.0F, 0.0F, 1.0F};
  std::array<float, 3> translation{0.0F, 0.0F, 0.0F};
  bool operator==(const WristToEmfTx&) const = default;
};

/// The origin of the joint `emf_tx_base_fixed` of a wrist-base hand URDF;
/// the identity, with a warning, when the model has no such joint. A text
/// that does not parse is the Internal error "Failed to parse URDF string: {}".
[[nodiscard]] SdkResult<WristToEmfTx> from_urdf(std::string_view urdf);

}  // namespace kivo::sdk::algorithms::hand_ik_solver
