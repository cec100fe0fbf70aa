#pragma once

#include "sdk/execute/runner.hpp"

/// The glove calibration executor, registered as "calibrate".
namespace kivo::sdk::execute::executors::calibrate {

/// Runs one calibration with the request's context.
[[nodiscard]] ExecuteTask run(ExecuteContext context);

}  // namespace kivo::sdk::execute::executors::calibrate
