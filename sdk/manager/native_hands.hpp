#pragma once

#include <string_view>
#include <vector>

#include "sdk/device/device.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/manager/options.hpp"
#include "sdk/manager/records.hpp"

namespace kivo::sdk {
class SdkManager;
}  // namespace kivo::sdk

// First hands through the device library: the `NativeHands` port of the
// process-wide manager, over the hand family's scan and open
// (sdk/families/hand/connect.hpp). Both operations run on the caller's thread
// and hold no lock while the library works. Log target `kivo_sdk::manager`.
namespace kivo::sdk::manager {

/// The first hands on USB, in the library's order; none is not an error.
[[nodiscard]] SdkResult<std::vector<DiscoveredDevice>> scan_cpp_native();

/// Opens a first hand (any, when `target.sn` is absent), pairs the glove of
/// its side when `target.with_tactile`, registers it with `manager` under
/// `name` and reports "sdk.device.connected". A failure releases everything
/// opened so far.
[[nodiscard]] SdkResult<Device> connect_cpp_native(SdkManager& manager, const NativeTarget& target,
                                                   std::string_view name,
                                                   const ConnectOptions& options);

}  // namespace kivo::sdk::manager
