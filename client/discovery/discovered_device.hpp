#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/transport/transport.hpp"
#include "core/frame/device_kind.hpp"

namespace kivo::client {

/// One device found by discovery; also the target of a connect.
struct DiscoveredDevice {
  /// Serial port path, "ip:port", or "zenoh://" and the device id.
  std::string address;
  /// Serial number, from the DISCOVER answer (or the network device id).
  std::optional<std::string> sn;
  /// UDP scan only: the address of the local interface the answer came in on.
  std::optional<std::string> local_ip;
  TransportType transport_type = TransportType::Usb;
  /// The kind a scan reports (`core::frame::scanned_kind`).
  core::frame::DeviceKind device_type = core::frame::DeviceKind::Unknown;

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

}  // namespace kivo::client
