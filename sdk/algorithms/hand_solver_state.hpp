#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/algorithms/hand_solver.hpp"
#include "telvar/algo/kinematic_tree.hpp"
#include "telvar/api/solve_ik.hpp"

/// Inside a built hand solver; for the code that builds and runs it.
namespace kivo::sdk::algorithms::hand_solver {

/// A movable joint of a tip chain.
struct FingerJoint {
  std::string name;
  /// Node index in `HandSolverState::fk_chain`.
  std::size_t node = 0;
  /// (lower, upper) radians, when the URDF gives them.
  std::optional<std::pair<double, double>> limits;
};

struct HandSolverState {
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

}  // namespace kivo::sdk::algorithms::hand_solver
