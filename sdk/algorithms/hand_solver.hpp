#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "sdk/error/sdk_error.hpp"

/// The hand solver of one glove: the IK solver of a hand model and the
/// kinematic tree of the same model, which turns solved angles into poses.
namespace kivo::sdk::algorithms::hand_solver {

/// The five fingertip joints, thumb to pinky.
inline constexpr std::array<std::string_view, 5> kTipJoints{
    "thumb_tip_fixed", "index_finger_tip_fixed", "middle_finger_tip_fixed",
    "ring_finger_tip_fixed", "pinky_tip_fixed"};

/// Most movable joints a finger's tip chain may have (the five `angles`).
inline constexpr std::size_t kMaxFingerJoints = 5;

/// The monotonic clock the overshoot warnings are timed on.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

/// What a built solver holds: the IK solver and the kinematic tree
/// (hand_solver_state.hpp, which only the solving code includes).
struct HandSolverState;

/// Built by `build`; owned by one solving task at a time. Movable; a
/// moved-from solver is only destroyed or assigned to.
class HandSolver {
 public:
  explicit HandSolver(std::unique_ptr<HandSolverState> state);
  HandSolver(HandSolver&&) noexcept;
  HandSolver& operator=(HandSolver&&) noexcept;
  ~HandSolver();

  HandSolverState& state() { return *state_; }

 private:
  std::unique_ptr<HandSolverState> state_;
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
