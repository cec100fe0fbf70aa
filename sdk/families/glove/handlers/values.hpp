#pragma once

#include <vector>

#include "core/schema/records.hpp"
#include "sdk/algorithms/hand_ik_solver.hpp"

/// What the glove's handlers hand each other along the hub's graph, beside
/// the records their subscribers see: one shared value per frame, never a
/// table keyed by serial number.
namespace kivo::sdk::families::glove::handlers {

/// The value of `hand_joint_angles`: one solve. Subscribers see its angles;
/// the skeleton and fingertip handlers publish its forward kinematics, the
/// residual handler reads its angles.
struct JointAnglesValue {
  using Record = core::schema::HandJointAngles;
  algorithms::hand_ik_solver::HandSolveOutput solve;
  const Record& record() const { return solve.angles; }
};

/// The value of `tactile_residual`: the residual subscribers see, and the
/// contact scores of the same frame, which the binary handler thresholds.
struct ResidualValue {
  using Record = core::schema::TactileResidual;
  core::schema::TactileResidual residual;
  /// One score per taxel, row by row.
  std::vector<float> scores;
  const Record& record() const { return residual; }
};

/// Sent by `tactile_zones_cache` when it refuses a record: the zones it
/// published before must not be paired with later skeletons. Only the
/// handlers after it see it.
struct ZonesReset {
  using Record = void;
};

}  // namespace kivo::sdk::families::glove::handlers
