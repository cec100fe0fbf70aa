#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/transport/transport.hpp"

namespace kivo::client {

/// Kind of device, as a DISCOVER answer reports it.
enum class DeviceType : std::uint8_t { Unknown = 0, KivoGlove = 1, KivoHand2 = 2, KivoHand = 3 };

/// The device type of a DISCOVER answer's code; codes of 4 or more are `Unknown`.
constexpr DeviceType device_type_from_code(std::uint16_t code) {
  return code <= 3 ? static_cast<DeviceType>(code) : DeviceType::Unknown;
}

/// One device found by discovery; also the target of a connect.
struct DiscoveredDevice {
  /// Serial port path, "ip:port", or "zenoh://" and the device id.
  std::string address;
  /// Serial number, from the DISCOVER answer (or the network device id).
  std::optional<std::string> sn;
  /// UDP scan only: the address of the local interface the answer came in on.
  std::optional<std::string> local_ip;
  TransportType transport_type = TransportType::Usb;
  DeviceType device_type = DeviceType::Unknown;

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

}  // namespace kivo::client
