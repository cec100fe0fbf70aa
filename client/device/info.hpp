#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivo::client {

/// A device's identity as its DISCOVER answer reported it.
struct ClientDeviceInfo {
  /// The 16 serial bytes as UTF-8, invalid sequences replaced, trailing NULs removed.
  std::string serial_number;
  /// "major.minor.patch".
  std::string firmware_version;
  /// Always "kivo-proto".
  std::string protocol = "kivo-proto";
  /// Dotted IPv4; absent when the device reported 0.0.0.0.
  std::optional<std::string> ip_address;
  std::uint16_t device_type = 0;
  std::uint16_t port = 0;

  friend bool operator==(const ClientDeviceInfo&, const ClientDeviceInfo&) = default;
};

}  // namespace kivo::client
