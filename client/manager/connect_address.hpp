#pragma once

#include <memory>
#include <string_view>

#include "client/device/options.hpp"
#include "client/error.hpp"
#include "client/manager/device_manager.hpp"

namespace kivo::client::manager {

/// Connects the device at an IP address with port directly and registers it
/// under `name`: DISCOVER and HELLO over UDP (no local address), then the
/// catalogue and the registration of `DeviceManager::connect_protocol`. The
/// serial number is the probe's, or the address text when the device
/// reported none. A connect that fails after the session opened closes it.
[[nodiscard]] Result<std::shared_ptr<DeviceEntry>> connect_address(DeviceManager& devices,
                                                                   std::string_view address,
                                                                   const ConnectOptions& options,
                                                                   std::string_view name);

}  // namespace kivo::client::manager
