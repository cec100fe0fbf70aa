#include "sdk/executor_registry/executors/upgrade/simple.hpp"

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "sdk/executor_registry/executors/upgrade/joint.hpp"

namespace kivo::sdk::executor_registry::executors::upgrade {

asio::awaitable<SdkResult<void>> device_phases(UpgradeBase& base,
                                               std::span<const std::uint8_t> firmware,
                                               bool joint) {
  if (!base.device()) co_return std::unexpected(SdkError::Disconnected{});
  {
    // A device erasing its flash may be silent: the heartbeat must not drop it.
    const auto raised = static_cast<std::uint32_t>(base.timings().erase_timeout.count() / 1000 + 2);
    SessionTimeoutGuard tolerance(base, raised);
    auto erased = co_await base.erase_phase(static_cast<std::uint32_t>(firmware.size()));
    tolerance.restore();
    if (!erased) co_return std::unexpected(std::move(erased.error()));
  }

  base.set_phase(UpgradePhase::Transferring);
  auto sent = co_await base.transfer(firmware);
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  base.set_phase(UpgradePhase::WaitingDevice);
  auto processed = co_await base.wait_processing();
  if (!processed) {
    if (!joint) co_return std::unexpected(std::move(processed.error()));
    auto annotated = annotate_slave_failure(base, std::move(processed.error()));
    co_return std::unexpected(co_await std::move(annotated));
  }

  if (*processed) {
    base.set_phase(UpgradePhase::WaitingReboot);
    auto back = co_await base.wait_reboot();
    if (!back) co_return std::unexpected(std::move(back.error()));
  } else {
    KIVO_INFO(joint ? kJointTarget : kSimpleTarget,
              "Device completed without reboot, skipping wait_reboot");
    auto checked = co_await base.verify();
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }

  base.set_phase(UpgradePhase::Done);
  const auto ms = base.elapsed_ms();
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
  base.set_phase(UpgradePhase::WaitingErase);
  co_return co_await device_phases(base, firmware, false);
}

}  // namespace kivo::sdk::executor_registry::executors::upgrade
