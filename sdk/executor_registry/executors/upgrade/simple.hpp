#pragma once

#include <cstdint>
#include <span>

#include "base/awaitable.hpp"
#include "sdk/executor_registry/executors/upgrade/base.hpp"

namespace kivo::sdk::executor_registry::executors::upgrade {

/// The upgrade of every device but the second hand: announce, then the
/// device phases. `base` and `firmware` must outlive the call.
base::Awaitable<SdkResult<void>> simple_path(UpgradeBase& base,
                                             std::span<const std::uint8_t> firmware);

/// Erase (with the raised heartbeat tolerance), transfer, processing, then
/// the reboot wait or the connection check. On the joint path a failed
/// processing names the failed nodes.
base::Awaitable<SdkResult<void>> device_phases(UpgradeBase& base,
                                               std::span<const std::uint8_t> firmware, bool joint);

}  // namespace kivo::sdk::executor_registry::executors::upgrade
