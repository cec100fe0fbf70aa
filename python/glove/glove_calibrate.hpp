#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "base/awaitable.hpp"
#include "python/device/bind_device.hpp"
#include "python/device/ext_args.hpp"
#include "python/glove/bind_glove.hpp"
#include "python/util/json_value.hpp"
#include "sdk/device/device_handle.hpp"
#include "sdk/executor/execute_value.hpp"

/// The glove's calibration run from Python: one routine shared by the
/// awaitable and the blocking member, and the forwarder that hands each
/// progress report to the caller's callback as a dict.
namespace kivo::python {

namespace py = pybind11;

/// What both members hand the routine.
struct CalibrateRequest {
  sdk::Device device;
  bool skip_constraints = false;
  Timeout timeout;
  /// "kivohand" or "kivohand2".
  std::optional<std::string> hand_profile;
  /// The caller's `on_feedback`; null without one.
  std::shared_ptr<FeedbackHolder> feedback;
};

/// Why a run gave no summary, and the Python exception it becomes.
struct CalibrateFailure {
  enum class Kind : std::uint8_t {
    /// TimeoutError "calibrate timed out".
    Timeout,
    /// KivoException with the SDK error's text.
    Sdk,
    /// RuntimeError with the text.
    Runtime,
  };
  Kind kind;
  std::string text;
};

using CalibrateOutcome = std::expected<JsonValue, CalibrateFailure>;

/// Runs "calibrate" on the request's device under its time limit (none when
/// the deadline cannot be represented) and gives the summary without its
/// "active_hand_model_path" key. Reaching the limit drops the running
/// operation. Awaited on a multi-thread runtime; touches no Python object
/// except through the feedback forwarder.
base::Awaitable<CalibrateOutcome> run_calibrate(CalibrateRequest request);

/// The summary as a Python object, or the failure raised. Interpreter lock held.
py::object calibrate_result_to_py(CalibrateOutcome outcome);

/// "progress" of a report: 1.0 when done; the collecting or holding ratio
/// clamped to [0, 1] (missing elapsed 0, missing target 1, target <= 0 gives
/// 0); 0.0 in any other state.
float calibrate_progress(const sdk::executor::ExecuteFeedback& feedback);

/// The dict handed to `on_feedback`. Interpreter lock held; may throw.
py::dict feedback_dict(const sdk::executor::ExecuteFeedback& feedback);

/// Builds the dict and calls the holder's object with it, one call at a
/// time. Failures are logged as warnings, never raised. Called on a runtime
/// thread without the interpreter lock; does nothing once the interpreter is
/// finalising.
void forward_feedback(FeedbackHolder& holder, const sdk::executor::ExecuteFeedback& feedback);

}  // namespace kivo::python
