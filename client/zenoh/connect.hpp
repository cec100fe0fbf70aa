#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/device/clock.hpp"
#include "client/manager/device_manager.hpp"
#include "client/zenoh/capability.hpp"

namespace kivo::client::manager {

/// The router connect endpoints of a network connect by address.
struct RouterEndpoints {
  /// A port-7447 address.
  bool via_router_port = false;
  /// None or one endpoint.
  std::vector<std::string> endpoints;
};

/// The endpoints `address` gives under the endpoint protocol `protocol`: a
/// port-7447 address (an optional "udp/" prefix dropped) gives
/// "udp/{host}:7447" under "udp", else "{protocol}/{address}"; anything else
/// gives none.
RouterEndpoints router_endpoints(std::string_view address, std::string_view protocol);

/// `KIVO_ZENOH_PROTO`, or "udp" when unset or not UTF-8.
std::string endpoint_protocol();

/// What a network connect may be given instead of the real thing.
struct NetworkConnectSeams {
  /// Pauses between capability summary attempts.
  Sleeper sleep;
  /// The host clocks of the device's time sync; the system's when null.
  std::shared_ptr<const Clock> clock;
};

/// `DeviceManager::connect_zenoh` with its seams.
[[nodiscard]] Result<std::shared_ptr<DeviceEntry>> connect_zenoh(
    DeviceManager& devices, std::string_view name, std::string_view sn,
    std::optional<std::string_view> address, const NetworkConnectSettings& network,
    const NetworkConnectSeams& seams);

}  // namespace kivo::client::manager
