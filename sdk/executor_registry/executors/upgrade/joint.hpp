#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/awaitable.hpp"
#include "sdk/executor_registry/executors/upgrade/base.hpp"

namespace kivo::sdk::executor_registry::executors::upgrade {

/// The second hand's upgrade: the bundle target, then the device phases.
/// `base` and `firmware` must outlive the call.
base::Awaitable<SdkResult<void>> joint_path(UpgradeBase& base,
                                            std::span<const std::uint8_t> firmware);

/// The bundle target as sent: 0x02, device type (u16 LE), bitmap (u32 LE),
/// upgrade self.
std::array<std::uint8_t, 8> bundle_block(const BundleTarget& target);

/// `error` with "; failed nodes: ..." appended when the device's slave
/// status names failed nodes (only for an Internal error after code 12).
base::Awaitable<SdkError> annotate_slave_failure(const UpgradeBase& base, SdkError error);

}  // namespace kivo::sdk::executor_registry::executors::upgrade
