#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/schema/records.hpp"
#include "sdk/algorithms/hand_ik_solver.hpp"
#include "sdk/algorithms/hand_solver.hpp"
#include "sdk/error/sdk_error.hpp"

/// The services an offline pipeline object shares between its joint-angle,
/// fingertip and skeleton computations: a recorded frame becomes a key, and
/// each distinct frame is solved once however many outputs ask for it.
///
/// Calling order: `encode_input` before any lock, then, under the pipeline
/// object's own mutex, `solve_joint_angles` and reading or filling the cache.
namespace kivo::sdk::families::glove::offline_pipeline {

/// The solve of the latest input and what callers derived from it. Not
/// thread-safe: the owning pipeline object serialises every use.
struct OfflineHandIkCache {
  explicit OfflineHandIkCache(algorithms::hand_solver::HandSolver s) : solver(std::move(s)) {}

  algorithms::hand_solver::HandSolver solver;
  /// Postcard bytes of the last solved `EmfPoseArray`; none before the first.
  std::optional<std::vector<std::uint8_t>> last_input_key;
  /// The solve of that input; present whenever `last_input_key` is.
  std::optional<algorithms::hand_ik_solver::HandSolveOutput> output;
  /// Filled by callers from `output`; emptied by every new solve.
  std::optional<core::schema::FingertipPoses> tip_poses;
  std::optional<core::schema::HandSkeleton> skeleton;
};

/// The postcard bytes of `input`, the key of its solve.
[[nodiscard]] SdkResult<std::vector<std::uint8_t>> encode_input(
    const core::schema::EmfPoseArray& input);

/// Makes the cache hold the solve of `input` (keyed by `key`, consumed).
/// The same key as last time solves nothing; a failed solve returns the
/// solver's error and leaves the cache as it was.
[[nodiscard]] SdkResult<void> solve_joint_angles(OfflineHandIkCache& cache,
                                                 const core::schema::EmfPoseArray& input,
                                                 std::vector<std::uint8_t> key);

}  // namespace kivo::sdk::families::glove::offline_pipeline
