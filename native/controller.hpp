#pragma once

#include <array>
#include <mutex>

#include "native/bridge.hpp"
#include "native/error.hpp"

namespace kivo::native {

/// Joint values, 5 fingers by 4 joints, finger-major (flat index 4 x finger +
/// joint); positions in radians, efforts in amperes.
using JointGrid = kivo_hand_native::JointArray;

/// Takes joint targets; the hand session holds its realtime controller as one.
class JointTargetSink {
 public:
  virtual ~JointTargetSink() = default;
  [[nodiscard]] virtual Result<void> set_target_position(const JointGrid& targets) = 0;
  /// Lets go of the hand before it closes; later calls fail with `SessionClosed`.
  virtual void detach() = 0;
};

/// `InvalidArg` "cutoff_hz must be finite and non-negative, got {}" unless
/// `cutoff_hz` is finite and at least 0 (0 holds the joints where they are).
[[nodiscard]] Result<void> check_cutoff_hz(double cutoff_hz);

/// `InvalidArg` "expected finite position values, got {} at index {}" for the
/// first target (flat index) that is NaN or infinite.
[[nodiscard]] Result<void> check_finite_targets(const JointGrid& targets);

/// The first hand's realtime controller: owns the bridged controller, which
/// stays attached to its hand until this object goes or is detached; the
/// hand session detaches it before the hand closes, so a controller the
/// program still holds never keeps the hand claimed. Thread-safe: calls are
/// serialised by one lock held across one bridged call; set and position
/// calls only touch memory on a filtered controller.
class RealtimeController final : public JointTargetSink {
 public:
  explicit RealtimeController(kivo_hand_native::ControllerHandlePtr handle);
  RealtimeController(const RealtimeController&) = delete;
  RealtimeController& operator=(const RealtimeController&) = delete;

  /// Targets for the next cycles, low-pass filtered. Non-finite targets are
  /// refused before anything is sent.
  [[nodiscard]] Result<void> set_target_position(const JointGrid& targets) override;
  /// Actual positions as of the last realtime cycle.
  [[nodiscard]] Result<JointGrid> get_actual_position();
  /// Actual efforts; `FeatureUnsupported` on firmware older than 1.2.0.
  [[nodiscard]] Result<JointGrid> get_actual_effort();
  /// Releases the bridged controller (waiting for a call in progress);
  /// every later call fails with `SessionClosed`. Idempotent.
  void detach() override;

 private:
  std::mutex mutex_;
  kivo_hand_native::ControllerHandlePtr handle_;
};

}  // namespace kivo::native
