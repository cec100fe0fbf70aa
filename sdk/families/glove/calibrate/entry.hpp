#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/records.hpp"
#include "sdk/families/glove/calibrate/collector.hpp"
#include "sdk/families/glove/calibrate/errors.hpp"
#include "sdk/executor/executor.hpp"
#include "sdk/params/param_store.hpp"

/// The glove calibration executor, registered as "calibrate".
namespace kivo::sdk::families::glove::calibrate {

/// Collected frames by pose name.
using PoseFrames = std::map<std::string, std::vector<core::schema::EmfPoseArray>>;

/// A hand model (URDF text), or the library's failure.
using LibraryResult = std::expected<std::string, failure::LibraryFailed>;

/// Turns the collected frames into a hand model; `mirror_y` for a left
/// hand. Runs on a blocking thread; a throw is the worker's failure.
using CalibrationLibrary = std::function<LibraryResult(const PoseFrames& frames, bool mirror_y)>;

/// What tests put in place of the real clock and library.
struct CalibrateOptions {
  /// Null: the host's monotonic clock. Must outlive the run.
  const CollectorClock* clock = nullptr;
  /// Empty: the calibration library.
  CalibrationLibrary library;
  /// None: the poses the calibration library requires.
  std::optional<std::vector<std::string>> required_poses;
};

/// Runs one calibration with the request's context.
[[nodiscard]] executor::ExecuteTask run(executor::ExecuteContext context);
/// `run` as the registry's factory.
[[nodiscard]] executor::ExecutorFactory factory();
[[nodiscard]] executor::ExecuteTask run_with(executor::ExecuteContext context, CalibrateOptions options);

/// The calibration library's own call.
LibraryResult library_calibrate(const PoseFrames& frames, bool mirror_y);

}  // namespace kivo::sdk::families::glove::calibrate
