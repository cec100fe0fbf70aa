#pragma once

#include <span>

#include "core/schema/records.hpp"
#include "sdk/executor/execute_value.hpp"
#include "sdk/families/glove/calibrate/poses.hpp"
#include "sdk/handedness.hpp"

namespace kivo::sdk::families::glove::calibrate {

/// Adds to `report` how far `frame` is from each constraint: flat fields
/// (`diag_dist`, `diag_roll`, ...; a later one of the same name replaces the
/// earlier) and, when any metric was made, `diag_metrics_json`, a compact
/// JSON array of metric objects (keys ascending). Constraints naming a
/// finger the frame lacks add nothing. Never fails.
executor::ExecuteFeedback pose_feedback(executor::ExecuteFeedback report, std::span<const PoseConstraint> constraints,
                              const core::schema::EmfPoseArray& frame, Handedness side);

}  // namespace kivo::sdk::families::glove::calibrate
