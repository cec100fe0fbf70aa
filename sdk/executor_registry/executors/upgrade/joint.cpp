/*
 * Tells the device which bundle target to upgrade, then runs the same device phases as the simple
 * path, with the joint flag set. When processing fails there, those phases call back into this
 * code, which reads the slave status and adds the failed nodes to the error.
 */
#include "sdk/executor_registry/executors/upgrade/joint.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "core/varint.hpp"
#include "sdk/executor_registry/executors/upgrade/failed_nodes.hpp"
#include "sdk/executor_registry/executors/upgrade/simple.hpp"

namespace kivo::sdk::executor_registry::executors::upgrade {

namespace {
constexpr std::string_view kTarget = kJointTarget;
// The device error code after which the slave status is worth reading.
constexpr std::uint16_t kSlaveFailed = 12;
}  // namespace

// Low bytes come first whatever the host's byte order. Device type 0x0102, bitmap 0x00000005 and
// upgrade self give 02 02 01 05 00 00 00 01.
std::array<std::uint8_t, 8> bundle_block(const BundleTarget& t) {
  return {0x02,
          static_cast<std::uint8_t>(t.device_type & 0xFFU),
          static_cast<std::uint8_t>(t.device_type >> 8U),
          static_cast<std::uint8_t>(t.slave_bitmap & 0xFFU),
          static_cast<std::uint8_t>((t.slave_bitmap >> 8U) & 0xFFU),
          static_cast<std::uint8_t>((t.slave_bitmap >> 16U) & 0xFFU),
          static_cast<std::uint8_t>(t.slave_bitmap >> 24U),
          static_cast<std::uint8_t>(t.upgrade_self ? 1 : 0)};
}

// Adds detail and never replaces the failure: without a device, a readable status or a failed node
// in it, the error comes back as it was.
asio::awaitable<SdkError> annotate_slave_failure(const UpgradeBase& base, SdkError error) {
  if (base.last_device_error != kSlaveFailed || !base.device()) co_return error;
  // Points into `error`, so `error` must not be moved from before the message is formatted below.
  const auto* internal = error.get_if<SdkError::Internal>();
  auto reading = base.get_raw("slave_upgrade_status");
  auto got = co_await std::move(reading);
  if (!got || internal == nullptr) co_return error;
  auto failed = failed_slave_nodes(*got);
  if (!failed) co_return error;
  co_return SdkError::internal(fmt::format("{}; failed nodes: {}", internal->message, *failed));
}

asio::awaitable<SdkResult<void>> joint_path(UpgradeBase& base,
                                            std::span<const std::uint8_t> firmware) {
  KIVO_INFO(kTarget, "Starting joint upgrade for {} ({}), firmware size: {} bytes", base.name(),
            base.sn(), firmware.size());
  base.report_progress(UpgradeState::Preparing, 1, "Setting bundle upgrade target...");
  // Checked before anything is sent; `device_phases` checks again, as the simple path comes to it
  // directly.
  if (!base.device()) co_return std::unexpected(SdkError::Disconnected{});
  // Sent as a byte sequence: its length, then the block.
  const auto block = bundle_block(base.bundle);
  // Nine bytes in all: 08, then the eight of the block.
  std::array<std::uint8_t, block.size() + 1> framed{static_cast<std::uint8_t>(block.size())};
  std::copy(block.begin(), block.end(), framed.begin() + 1);
  std::vector<std::uint8_t> payload(framed.begin(), framed.end());
  auto sending = base.set_raw("bundle_upgrade_control", std::move(payload));
  auto set = co_await std::move(sending);
  // Without a target set, no phase starts, so nothing is erased.
  if (!set) co_return std::unexpected(std::move(set.error()));
  KIVO_INFO(kTarget,
            "Bundle upgrade target set: device_type=0x{:04X}, bitmap=0x{:08X}, upgrade_self={}",
            base.bundle.device_type, base.bundle.slave_bitmap, base.bundle.upgrade_self);
  base.report_progress(UpgradeState::Preparing, 2,
                       fmt::format("Firmware size: {} bytes", firmware.size()));
  // Set here and not in `device_phases`, which only sets the phases that follow the erase.
  base.set_phase(UpgradePhase::WaitingErase);
  co_return co_await device_phases(base, firmware, true);
}

}  // namespace kivo::sdk::executor_registry::executors::upgrade
