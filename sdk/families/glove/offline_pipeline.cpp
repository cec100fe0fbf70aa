#include "sdk/families/glove/offline_pipeline.hpp"

#include "core/payload/codec.hpp"

namespace kivo::sdk::families::glove::offline_pipeline {

SdkResult<std::vector<std::uint8_t>> encode_input(const core::schema::EmfPoseArray& input) {
  // Into a growing buffer an EmfPoseArray always encodes, so the Internal
  // error "offline_pipeline: serialize input failed: {}" cannot arise here.
  return core::payload::postcard_encode(input);
}

SdkResult<void> solve_joint_angles(OfflineHandIkCache& cache,
                                   const core::schema::EmfPoseArray& input,
                                   std::vector<std::uint8_t> key) {
  if (cache.last_input_key && *cache.last_input_key == key) return {};
  auto out = algorithms::hand_ik_solver::solve(cache.solver, input);
  if (!out) return std::unexpected(std::move(out.error()));
  cache.last_input_key = std::move(key);
  cache.output = std::move(*out);
  cache.tip_poses.reset();
  cache.skeleton.reset();
  return {};
}

}  // namespace kivo::sdk::families::glove::offline_pipeline
