#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/error/sdk_error.hpp"
#include "telvar/algo/kinematic_tree.hpp"
#include "telvar/api/solve_ik.hpp"

/// The hand solver of one glove: the IK solver of a hand model and the
/// kinematic tree of the same model, which turns solved angles into poses.
namespace kivo::sdk::algorithms::hand_solver {

/// The five fingertip joints, thumb to pinky.
inline constexpr std::array<std::string_view, 5> kTipJoints{
    "thumb_tip_fixed", "index_finger_tip_fixed", "middle_finger_tip_fixed",
    "ring_finger_tip_fixed", "pinky_tip_fixed"};

/// Most movable joints a finger's tip chain may have (the five `angles`).
inline constexpr std::size_t kMaxFingerJoints = 5;

/// A movable joint of a tip chain.
struct FingerJoint {
  std::string name;
  /// Node index in `HandSolver::fk_chain`.
  std::size_t node = 0;
  /// (lower, upper) radians, when the URDF gives them.
  std::optional<std::pair<double, double>> limits;
};

/// The monotonic clock the overshoot warnings are timed on.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

/// Built by `build`; owned by one solving task at a time.
struct HandSolver {
  telvar::api::IkApiSolver ik;
  telvar::algo::KinematicTree fk_chain;
  /// Node indices from the root to each tip joint, thumb to pinky.
  std::array<std::vector<std::size_t>, 5> tip_chains;
  /// The movable joints of each tip chain, root to tip.
  std::array<std::vector<FingerJoint>, 5> finger_joints;
  /// (finger, dof) -> time of its last overshoot warning.
  std::map<std::pair<std::size_t, std::size_t>, std::chrono::steady_clock::time_point>
      overshoot_log;
  bool right = false;
  Clock clock;
};

/// Builds the solver of a wrist-base hand URDF, its IK pool started. A model
/// with a number that is not finite is refused first, with "Failed to parse
/// URDF string: {}" and the reader's text naming the joint and element. Else
/// the error (Internal) is one of "hand_solver: IK construction failed: {}",
/// "hand_solver: failed to set parallel execution: {}", "Failed to parse URDF
/// string: {}", "URDF missing expected joint '{}'; available: {}" or
/// "hand_solver: finger {} tip chain has {} movable joints, at most 5
/// supported". `clock` defaults to the steady clock.
[[nodiscard]] SdkResult<HandSolver> build(std::string_view urdf_text, bool right,
                                          Clock clock = {});

}  // namespace kivo::sdk::algorithms::hand_solver
