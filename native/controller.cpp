#include "native/controller.hpp"

#include <cmath>

#include <fmt/core.h>

#include "base/num_text.hpp"

namespace kivo::native {

Result<void> check_cutoff_hz(double cutoff_hz) {
  // A negative cutoff puts the filter's alpha outside [0, 1] and NaN spreads
  // into every joint for good.
  if (std::isfinite(cutoff_hz) && cutoff_hz >= 0.0) return {};
  return std::unexpected(NativeError::invalid_arg(fmt::format(
      "cutoff_hz must be finite and non-negative, got {}", base::num::plain(cutoff_hz))));
}

Result<void> check_finite_targets(const JointGrid& targets) {
  for (std::size_t k = 0; k < 20; ++k) {
    const double value = targets[k / 4][k % 4];
    if (!std::isfinite(value)) {
      return std::unexpected(NativeError::invalid_arg(fmt::format(
          "expected finite position values, got {} at index {}", base::num::plain(value), k)));
    }
  }
  return {};
}

RealtimeController::RealtimeController(kivo_hand_native::ControllerHandlePtr handle)
    : handle_(std::move(handle)) {}

Result<void> RealtimeController::set_target_position(const JointGrid& targets) {
  KIVO_TRY(check_finite_targets(targets));
  std::lock_guard lock(mutex_);
  if (!handle_) return std::unexpected(NativeError::session_closed());
  return check_bridge_result(kivo_hand_native::bridge::controller_set_target(*handle_, targets));
}

Result<JointGrid> RealtimeController::get_actual_position() {
  JointGrid out{};
  std::lock_guard lock(mutex_);
  if (!handle_) return std::unexpected(NativeError::session_closed());
  KIVO_TRY(check_bridge_result(kivo_hand_native::bridge::controller_get_position(*handle_, out)));
  return out;
}

Result<JointGrid> RealtimeController::get_actual_effort() {
  JointGrid out{};
  std::lock_guard lock(mutex_);
  if (!handle_) return std::unexpected(NativeError::session_closed());
  KIVO_TRY(check_bridge_result(kivo_hand_native::bridge::controller_get_effort(*handle_, out)));
  return out;
}

void RealtimeController::detach() {
  kivo_hand_native::ControllerHandlePtr released;
  {
    std::lock_guard lock(mutex_);
    released = std::move(handle_);
  }
}

}  // namespace kivo::native
