#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/discovery/discovered_device.hpp"
#include "sdk/manager/options.hpp"

namespace kivo::sdk {

using client::TransportType;

/// "Usb", "Udp", "Zenoh", "CppNative".
std::string_view transport_name(TransportType t);

/// One device found by the device client's discovery, as the scan cache and
/// the connects keep it.
using ScanRecord = client::DiscoveredDevice;

/// One device of `SdkManager::scan`'s result.
struct DiscoveredDevice {
  std::string sn;  ///< empty when the device gave none
  std::string firmware_version;
  std::string address;
  std::optional<std::string> port;  ///< serial port path, or the native bus position
  std::optional<std::string> ip;    ///< address of a device found over the network
  std::optional<std::string> local_ip;
  std::uint8_t device_type =
      0;  ///< the code of the kind a scan reports (core/frame/device_kind.hpp)
  TransportType transport_type = TransportType::Usb;

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

namespace manager {

/// A scan record as `scan` reports it: `port` for serial ports, `ip` for
/// network records.
[[nodiscard]] DiscoveredDevice to_discovered(const ScanRecord& record);

/// The cache entry of a reported device (its serial number always present).
[[nodiscard]] ScanRecord to_record(const DiscoveredDevice& device);

/// Appends native hands to scanned records.
void append_native(std::vector<ScanRecord>& records, std::span<const DiscoveredDevice> native);

/// The count words of a scan's summary line: "Udp" for a network record
/// without a "zenoh://" address, else the transport's name; "{word}: {n}"
/// joined by ", " in byte order of the words.
[[nodiscard]] std::string scan_summary(std::span<const DiscoveredDevice> devices);

}  // namespace manager
}  // namespace kivo::sdk
