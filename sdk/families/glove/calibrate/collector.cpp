/*
 * Gathers the frames of one calibration pose from a live stream in three stages: movement, a still
 * hold, and a collection window. One deadline, set on entry, covers all three, and each stage gets
 * its frames through the same cancellable wait, so cancellation, timeout and stream errors end a
 * pose in the same way wherever they occur. Hold and collection times are judged when a frame
 * arrives, not by a timer. The stability detector belongs to the caller, while the movement stage
 * uses one of its own.
 */
#include "sdk/families/glove/calibrate/collector.hpp"

#include <optional>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "sdk/families/glove/calibrate/errors.hpp"
#include "sdk/families/glove/calibrate/feedback.hpp"

namespace kivo::sdk::families::glove::calibrate {

namespace {

constexpr std::string_view kTarget = "kivo_sdk::execute::executors::calibrate::collector";
constexpr std::string_view kOperation = "calibrate";
// Lower bound for movement: the variance must exceed it, and a variance equal to it still counts
// as no movement.
constexpr double kMovementThreshold = 2e-5;
// These targets are just shown to the feedback listener. The decisions use kHoldTime and
// kCollectTime, given in milliseconds, and the verdict of stability_check, so a change there has
// to be repeated here.
constexpr float kHoldTarget = 1.0F;
constexpr float kCollectTarget = 1.0F;
constexpr float kVarianceTarget = 2e-4F;

using Clock = std::chrono::steady_clock;

float seconds(Clock::duration d) { return std::chrono::duration<float>(d).count(); }

/// Which of the two ways to stop a wait came first: 0 cancelled, 1 deadline.
asio::awaitable<int> stop_signal(const base::CancellationToken& cancel, Clock::time_point deadline,
                                 const CollectorClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  // The operator completes with whichever side finishes first and cancels the other; the index of
  // the resulting variant is the code returned.
  auto which = co_await (cancel.cancelled() || clock.sleep_until(deadline));
  co_return static_cast<int>(which.index());
}

}  // namespace

asio::awaitable<void> SystemCollectorClock::sleep_until(Clock::time_point deadline) const {
  const auto now = Clock::now();
  // A deadline already reached completes without suspending.
  if (deadline > now) co_await base::sleep_for(deadline - now);
}

const SystemCollectorClock& SystemCollectorClock::instance() {
  // Made once on first use and kept until the program ends, so coroutines may hold a reference to
  // it across suspensions.
  static const SystemCollectorClock clock;
  return clock;
}

asio::awaitable<SdkResult<core::schema::EmfPoseArray>> collect_pose(
    EmfSubscription& sub, Clock::time_point deadline, const base::CancellationToken& cancel,
    std::string_view pose_name, const CollectorClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  const auto cancelled = [&] {
    KIVO_WARN(kTarget, "[calibrate] Cancelled by user during pose '{}'", pose_name);
    return std::unexpected(calibrate_error(failure::Cancelled{}));
  };
  const auto timed_out = [&] {
    const auto limit = kPoseTimeLimit.count();
    KIVO_WARN(kTarget, "[calibrate] Pose '{}' timed out after {}s", pose_name, limit);
    return std::unexpected(
        calibrate_error(failure::PoseTimedOut{std::string(pose_name), limit}));
  };
  // Both stop conditions are tested before waiting, so a frame already queued is not taken after
  // the deadline. Cancellation comes first: when both hold, the caller sees Cancelled and not a
  // timeout.
  if (cancel.is_cancelled()) co_return cancelled();
  if (clock.monotonic() >= deadline) co_return timed_out();
  // Index 0 holds the result of the receive, index 1 the code from stop_signal. The losing side is
  // cancelled, so no receive is left pending on the subscription.
  auto raced = co_await (sub.recv() || stop_signal(cancel, deadline, clock));
  // Tested again after the wake-up, so a frame that arrives together with a cancellation is
  // dropped and Cancelled is returned.
  if (cancel.is_cancelled()) co_return cancelled();
  if (raced.index() == 1) {
    if (std::get<1>(raced) == 0) co_return cancelled();
    co_return timed_out();
  }
  auto& item = std::get<0>(raced);
  if (item) co_return std::move(*item);
  const auto kind = item.error().kind();
  // Both kinds mean that no more frames will come, so they become one failure that names the pose.
  // Other errors pass through unchanged below.
  if (kind == SdkError::Kind::StreamClosed || kind == SdkError::Kind::Disconnected) {
    KIVO_WARN(kTarget, "[calibrate] EMF data stream closed during pose '{}'", pose_name);
    co_return std::unexpected(calibrate_error(failure::StreamClosed{std::string(pose_name)}));
  }
  KIVO_WARN(kTarget, "[calibrate] Unexpected error during pose '{}': {}", pose_name,
            item.error().message());
  co_return std::unexpected(std::move(item.error()));
}

namespace {

// Progress of one pose, as every feedback record of it starts.
executor::ExecuteFeedback pose_report(const PoseCollection& run, std::string_view state) {
  // step_index counts from 0, while the log lines show the index plus one.
  return executor::ExecuteFeedback(std::string(kOperation))
      .with_u32("step_index", static_cast<std::uint32_t>(run.index))
      .with_text("step_name", std::string(run.pose.name))
      .with_u32("step_total", static_cast<std::uint32_t>(run.total))
      .with_text("state", std::string(state));
}

// Movement: a pose held over from the previous step is not taken.
asio::awaitable<SdkResult<void>> wait_for_movement(const PoseCollection& run,
                                                   Clock::time_point deadline) {
  const auto name = run.pose.name;
  // A fresh detector for each pose, so variance left over from an earlier one cannot pass as
  // movement.
  StabilityDetector movement = movement_detector();
  for (;;) {
    auto frame = co_await collect_pose(run.sub, deadline, run.context.cancel, name, run.clock);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    (void)stability_check(movement, *frame);
    // The verdict of the check is ignored because the variance itself is wanted, and it counts
    // once the detector has evaluated it. A NaN variance compares false and keeps the wait going.
    if (movement.evaluated() && movement.last_variance > kMovementThreshold) break;
  }
  KIVO_INFO(kTarget, "[calibrate] Pose {}/{}: '{}' movement detected (variance={:.6})",
            run.index + 1, run.total, name, movement.last_variance);
  co_return SdkResult<void>{};
}

// Holds still frames that satisfy the pose for the hold time, then collects for the
// collection time; a frame that breaks either starts the hold again.
asio::awaitable<SdkResult<std::vector<core::schema::EmfPoseArray>>> hold_and_collect(
    const PoseCollection& run, Clock::time_point deadline) {
  const auto name = run.pose.name;
  const std::size_t shown = run.index + 1;
  const bool listening = static_cast<bool>(run.context.on_feedback);
  // With no constraints the check below passes for every sound frame, and the feedback is built
  // with an empty list too.
  const std::span<const PoseConstraint> constraints =
      run.skip_constraints ? std::span<const PoseConstraint>() : run.pose.constraints;
  // These two hold the stage: neither set means waiting, hold_start alone means holding, both mean
  // collecting. A bad frame clears both, so collect_start is never set without hold_start.
  std::optional<Clock::time_point> hold_start;
  std::optional<Clock::time_point> collect_start;
  std::vector<core::schema::EmfPoseArray> collected;
  auto last_feedback = run.clock.monotonic();

  for (;;) {
    auto got = co_await collect_pose(run.sub, deadline, run.context.cancel, name, run.clock);
    if (!got) co_return std::unexpected(std::move(got.error()));
    auto& frame = *got;
    // Read once after the wait, so hold, collection and feedback throttle all judge the frame by
    // the same instant.
    const auto now = run.clock.monotonic();
    // A failing sensor's frame is never good, whatever its numbers compare to.
    const bool sound = frame_is_sound(frame);
    // An unsound frame does not reach the detector, so its numbers cannot spoil the window; the
    // variance reported for it is then the one from an earlier frame.
    const bool variance_ok = sound && stability_check(run.stability, frame);
    const bool constraints_ok = sound && (constraints.empty() ||
                                          constraints_hold(constraints, frame, run.side));
    // Reads the current frame by reference, so it must be called before that frame is moved into
    // collected.
    const auto report = [&](std::string_view state, std::string_view elapsed_key, float elapsed,
                            std::string_view target_key, float target) {
      auto fb = pose_report(run, state)
                    .with_f32(std::string(elapsed_key), elapsed)
                    .with_f32(std::string(target_key), target)
                    .with_bool("variance_ok", variance_ok)
                    .with_bool("constraints_ok", constraints_ok)
                    .with_f32("variance", reported_variance(run.stability.last_variance))
                    .with_f32("variance_target", kVarianceTarget);
      run.context.report(pose_feedback(std::move(fb), constraints, frame, run.side));
    };
    const bool throttle_open = now - last_feedback >= kFeedbackInterval;
    // One bad frame undoes all progress: 900 ms into the collection, the frames gathered so far
    // are dropped and a full hold is needed again. The deadline is not extended.
    if (!(variance_ok && constraints_ok)) {
      if (collect_start) {
        KIVO_WARN(kTarget,
                  "[calibrate] Pose '{}' moved during collection, discarding {} frames and "
                  "restarting hold",
                  name, collected.size());
        collect_start.reset();
        collected.clear();
      }
      if (throttle_open) {
        last_feedback = now;
        if (listening) report("waiting_stable", "hold_elapsed", 0.0F, "hold_target", kHoldTarget);
      }
      hold_start.reset();
      continue;
    }
    if (!collect_start) {
      // The first good frame starts the hold with 0 ms elapsed, so it cannot complete it; a later
      // good frame has to arrive at least 1000 ms after it.
      if (!hold_start) hold_start = now;
      if (now - *hold_start >= kHoldTime) {
        KIVO_INFO(kTarget,
                  "[calibrate] Pose {}/{}: '{}' stability confirmed (variance={:.6}), collecting",
                  shown, run.total, name, run.stability.last_variance);
        // The frame that completes the hold is also the first one collected. With good frames
        // every 100 ms from 0, collection starts at 1000 ms and ends at 2000 ms with 11 frames.
        collect_start = now;
        collected.clear();
        // The change of stage is reported at once, whatever the throttle says, and the next report
        // is then due 300 ms later at the earliest.
        last_feedback = now;
        if (listening) {
          report("collecting", "collect_elapsed", 0.0F, "collect_target", kCollectTarget);
        }
        collected.push_back(std::move(frame));
      } else if (throttle_open) {
        last_feedback = now;
        if (listening) {
          report("waiting_stable", "hold_elapsed", seconds(now - *hold_start), "hold_target",
                 kHoldTarget);
        }
      }
      continue;
    }
    if (throttle_open) {
      last_feedback = now;
      if (listening) {
        report("collecting", "collect_elapsed", seconds(now - *collect_start), "collect_target",
               kCollectTarget);
      }
    }
    // Added before the time is checked, so the frame that ends the window is part of the result.
    collected.push_back(std::move(frame));
    if (now - *collect_start >= kCollectTime) {
      KIVO_INFO(kTarget, "[calibrate] Pose {}/{}: '{}' collection complete ({} frames in {:.1}s)",
                shown, run.total, name, collected.size(), seconds(now - *collect_start));
      if (listening) {
        run.context.report(
            pose_report(run, "done").with_u32("frames_collected",
                                         static_cast<std::uint32_t>(collected.size())));
      }
      co_return collected;
    }
  }
}


}  // namespace

asio::awaitable<SdkResult<std::vector<core::schema::EmfPoseArray>>> collect_one_pose(
    PoseCollection run) {
  // One limit for the whole pose: time spent waiting for movement or on broken holds is taken from
  // the same 120 s.
  const auto deadline = run.clock.monotonic() + kPoseTimeLimit;
  if (run.context.on_feedback) run.context.report(pose_report(run, "waiting_movement"));
  KIVO_INFO(kTarget, "[calibrate] Pose {}/{}: '{}' waiting for movement", run.index + 1,
            run.total, run.pose.name);
  if (auto moved = co_await wait_for_movement(run, deadline); !moved) {
    co_return std::unexpected(std::move(moved.error()));
  }
  // The detector is shared by the poses of a run, so frames of the previous pose are removed
  // before the hold is judged.
  run.stability.clear();
  KIVO_INFO(kTarget,
            "[calibrate] Pose {}/{}: '{}' waiting for stability (hold {:.1}s, collect {:.1}s)",
            run.index + 1, run.total, run.pose.name, seconds(kHoldTime), seconds(kCollectTime));
  // The helpers take run by reference; it lives in this coroutine's frame, which stays alive
  // because they are awaited here.
  co_return co_await hold_and_collect(run, deadline);
}

}  // namespace kivo::sdk::families::glove::calibrate
