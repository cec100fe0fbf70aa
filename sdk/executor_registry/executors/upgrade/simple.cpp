/*
 * Drives an upgrade through its device phases in a fixed order: erase, transfer, processing, then
 * a reboot wait or a connection check. Each phase runs under the request's cancel token, and the
 * first failure ends the run with that phase's error. Both the simple and the joint path come
 * through here; the joint flag changes the log texts and adds the failed nodes to a processing
 * error.
 */
#include "sdk/executor_registry/executors/upgrade/simple.hpp"

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "sdk/executor_registry/executors/upgrade/joint.hpp"

namespace kivo::sdk::executor_registry::executors::upgrade {

namespace {

/// Runs `phase` until it ends or the run's token is set. Once it is set the
/// run ends cancelled (`end_cancelled`), whether the phase was stopped at
/// its pending wait or failed meanwhile.
template <class T>
asio::awaitable<SdkResult<T>> unless_cancelled(UpgradeBase& base,
                                               asio::awaitable<SdkResult<T>> phase) {
  // The phase is a lazy coroutine: making it at the call site runs none of it, and its work starts
  // only when this race is awaited.
  auto racing = base::until_cancelled(std::move(phase), base.cancel);
  auto raced = co_await std::move(racing);
  // A phase that succeeded keeps its result even if the token was set meanwhile, so a cancel that
  // comes after the last phase's success does not undo it. A failure with the token set is
  // reported as the cancellation and not as the phase's own error.
  if (raced && (*raced || !base.cancel.is_cancelled())) co_return std::move(*raced);
  auto ending = base.end_cancelled();
  co_return std::unexpected(co_await std::move(ending));
}

}  // namespace

asio::awaitable<SdkResult<void>> device_phases(UpgradeBase& base,
                                               std::span<const std::uint8_t> firmware,
                                               bool joint) {
  if (!base.device()) co_return std::unexpected(SdkError::Disconnected{});
  {
    // A device erasing its flash may be silent: the heartbeat must not drop it.
    const auto raised = static_cast<std::uint32_t>(base.timings().erase_timeout.count() / 1000 + 2);
    SessionTimeoutGuard tolerance(base, raised);
    auto erasing =
        unless_cancelled(base, base.erase_phase(static_cast<std::uint32_t>(firmware.size())));
    auto erased = co_await std::move(erasing);
    // Restored as soon as the erase ends, on success and failure alike, so the transfer runs with
    // the usual tolerance.
    tolerance.restore();
    if (!erased) co_return std::unexpected(std::move(erased.error()));
  }

  base.set_phase(UpgradePhase::Transferring);
  auto sending = unless_cancelled(base, base.transfer(firmware));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  base.set_phase(UpgradePhase::WaitingDevice);
  auto processing = unless_cancelled(base, base.wait_processing());
  auto processed = co_await std::move(processing);
  if (!processed) {
    if (!joint) co_return std::unexpected(std::move(processed.error()));
    // Only a processing failure is annotated; errors of the other phases are returned as they are.
    auto annotated = annotate_slave_failure(base, std::move(processed.error()));
    co_return std::unexpected(co_await std::move(annotated));
  }

  // The value tells whether a reboot follows. Waiting for one that does not come would fail a
  // finished upgrade, so the other branch only verifies the device.
  if (*processed) {
    base.set_phase(UpgradePhase::WaitingReboot);
    auto rebooting = unless_cancelled(base, base.wait_reboot());
    auto back = co_await std::move(rebooting);
    if (!back) co_return std::unexpected(std::move(back.error()));
  } else {
    KIVO_INFO(joint ? kJointTarget : kSimpleTarget,
              "Device completed without reboot, skipping wait_reboot");
    auto checking = unless_cancelled(base, base.verify());
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }

  // Reached only when each phase succeeded, so 100% is not reported for a failed or cancelled run.
  base.set_phase(UpgradePhase::Done);
  const auto ms = base.elapsed_ms();
  // 83400 ms is shown as "83.4s".
  base.report_progress(UpgradeState::Completed, 100,
                       fmt::format("Upgrade completed in {:.1f}s", static_cast<double>(ms) / 1000.0));
  if (joint) {
    KIVO_INFO(kJointTarget, "Joint upgrade completed for {} in {}ms", base.name(), ms);
  } else {
    KIVO_INFO(kSimpleTarget, "Upgrade completed for {} in {}ms", base.name(), ms);
  }
  co_return SdkResult<void>{};
}

asio::awaitable<SdkResult<void>> simple_path(UpgradeBase& base,
                                             std::span<const std::uint8_t> firmware) {
  KIVO_INFO(kSimpleTarget, "Starting upgrade for {} ({}), firmware size: {} bytes", base.name(),
            base.sn(), firmware.size());
  base.report_progress(UpgradeState::Preparing, 2,
                       fmt::format("Firmware size: {} bytes", firmware.size()));
  // Must come before `device_phases`, whose first own phase change is to Transferring.
  base.set_phase(UpgradePhase::WaitingErase);
  co_return co_await device_phases(base, firmware, false);
}

}  // namespace kivo::sdk::executor_registry::executors::upgrade
