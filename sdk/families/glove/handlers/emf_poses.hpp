#pragma once

#include <cstdint>
#include <string_view>

#include "core/schema/records.hpp"
#include "sdk/hub/handler.hpp"
#include "sdk/params/param_store.hpp"

namespace kivo::sdk::algorithms::emf_solver {
class EmfSolver;
}

/// The glove's `emf_poses` resource: one pose per calibrated EMF channel
/// from each `emf_raw_data` frame, in the transmitter frame of the side.
namespace kivo::sdk::families::glove::handlers::emf_poses {

inline constexpr std::string_view kTarget = "kivo_sdk::devices::kivo_glove::handlers::emf_poses";

/// The factory of the `emf_poses` row. Fails with "Missing emf_calib_data in
/// dep_params" or "Failed to deserialize EmfCalibrationData: {}".
SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values);

/// Publishing divider N >= 1 from `algorithms.emf_poses.rate_divider`: an
/// integer as is, a float truncated (saturating, NaN 0), anything else 1;
/// below 2 means 1.
std::uint64_t rate_divider(const SdkParamStore& store);

// --- Post-processing, in this order -------------------------------------------------------

/// The glove's axis convention: position (x, y, z) -> (-x, z, y), orientation
/// q -> qb * normalize(q) * qa.
void apply_axis_convention(core::schema::EmfPoseArray& array);

/// The first-frame flip: puts each channel next to the one before and then
/// channel 0 on the side's half (x >= 0 for a left hand, x <= 0 for a right
/// one); when channel 0 lies within 10 mm of x = 0 the solved channels lying
/// ahead of the transmitter (z < 0 in sum) decide instead. Returns false
/// (nothing done, one debug line) while no pose has a positive confidence.
/// Flipped channels' previous positions in `solver` follow.
bool first_frame_flip(core::schema::EmfPoseArray& array, bool right,
                      algorithms::emf_solver::EmfSolver& solver);

/// A right hand's mirror: position (x, y, z) -> (-x, -y, z), orientation
/// (x, y, z, w) -> (-x, -y, z, w).
void mirror_right(core::schema::EmfPoseArray& array);

}  // namespace kivo::sdk::families::glove::handlers::emf_poses
