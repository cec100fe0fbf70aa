#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/awaitable.hpp"
#include "base/cancel.hpp"
#include "core/schema/records.hpp"
#include "sdk/families/glove/calibrate/poses.hpp"
#include "sdk/families/glove/calibrate/stability.hpp"
#include "sdk/executor/executor.hpp"
#include "sdk/hub/typed_subscription.hpp"

namespace kivo::sdk::families::glove::calibrate {

/// Time of the pose collector; tests drive a manual one.
class CollectorClock {
 public:
  virtual ~CollectorClock() = default;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  /// Completes once `monotonic()` reached `deadline`; cancellable.
  virtual base::Awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) const = 0;
};

/// The host's monotonic clock.
class SystemCollectorClock final : public CollectorClock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  base::Awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) const override;
  static const SystemCollectorClock& instance();
};

/// Fixed timings of one pose.
inline constexpr std::chrono::seconds kPoseTimeLimit{120};
inline constexpr std::chrono::milliseconds kHoldTime{1000};
inline constexpr std::chrono::milliseconds kCollectTime{1000};
inline constexpr std::chrono::milliseconds kFeedbackInterval{300};

using EmfSubscription = hub::TypedSubscription<core::schema::EmfPoseArray>;

/// The next frame of `sub` before `deadline`: 0x4103 once `cancel` is set
/// (checked first on every wake-up), 0x4102 when the stream ends, 0x4101 at
/// the deadline; any other error of the stream unchanged.
base::Awaitable<SdkResult<core::schema::EmfPoseArray>> collect_pose(
    EmfSubscription& sub, std::chrono::steady_clock::time_point deadline,
    const base::CancellationToken& cancel, std::string_view pose_name, const CollectorClock& clock);

/// What one pose's collection works with; borrowed for the call.
struct PoseCollection {
  const CalibrationPose& pose;
  std::size_t index = 0;  ///< from 0
  std::size_t total = 0;
  EmfSubscription& sub;
  /// Outlives the poses of a run; cleared when this pose's movement shows.
  StabilityDetector& stability;
  const executor::ExecuteContext& context;  ///< cancellation and feedback
  bool skip_constraints = false;
  Handedness side = Handedness::Left;
  const CollectorClock& clock;
};

/// Waits for movement, then for a 1 s hold of still frames that satisfy the
/// pose, then collects 1 s of frames and returns them. Reports progress to
/// the context's callback. A frame that is not sound (non-finite position,
/// zero or non-finite orientation) is never good: it breaks a hold and is
/// not collected.
base::Awaitable<SdkResult<std::vector<core::schema::EmfPoseArray>>> collect_one_pose(
    PoseCollection run);

}  // namespace kivo::sdk::families::glove::calibrate
