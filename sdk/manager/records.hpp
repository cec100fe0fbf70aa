#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/manager/options.hpp"

namespace kivo::sdk {

/// How a device was found.
enum class TransportType : std::uint8_t { Usb = 0, Udp = 1, Zenoh = 2, CppNative = 3 };

/// "Usb", "Udp", "Zenoh", "CppNative".
std::string_view transport_name(TransportType t);

/// One device found by a scan, as the scan cache and the connects keep it.
struct ScanRecord {
  std::string address;
  std::optional<std::string> sn;
  std::optional<std::string> local_ip;
  TransportType transport = TransportType::Usb;
  std::uint8_t device_kind = 0;  ///< as the device reported it

  friend bool operator==(const ScanRecord&, const ScanRecord&) = default;
};

/// One device of `SdkManager::scan`'s result.
struct DiscoveredDevice {
  std::string sn;  ///< empty when the device gave none
  std::string firmware_version;
  std::string address;
  std::optional<std::string> port;  ///< serial port path, or the native bus position
  std::optional<std::string> ip;    ///< address of a device found over the network
  std::optional<std::string> local_ip;
  std::uint8_t device_type = 0;  ///< 0 Unknown, 1 KivoGlove, 2 KivoHand2, 3 KivoHand
  TransportType transport_type = TransportType::Usb;

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

namespace manager {

/// A scan record as `scan` reports it: `port` for serial ports, `ip` for
/// network records, device kinds of 4 and more as 0.
[[nodiscard]] DiscoveredDevice to_discovered(const ScanRecord& record);

/// The cache entry of a reported device (its serial number always present).
[[nodiscard]] ScanRecord to_record(const DiscoveredDevice& device);

/// Appends native hands to scanned records.
void append_native(std::vector<ScanRecord>& records, std::span<const DiscoveredDevice> native);

/// One record per serial number (compared after `sanitize_name`): the first
/// one, unless it is a network name ("zenoh://") and a later one is not.
/// Records without serial number are all kept; the order is kept.
template <class Record>
[[nodiscard]] std::vector<Record> dedupe_by_sn(std::vector<Record> records) {
  auto is_network = [](const Record& r) { return r.address.starts_with("zenoh://"); };
  std::vector<Record> out;
  std::vector<std::string> keys;  // parallel to `out`; empty for records without sn
  for (auto& r : records) {
    if (!r.sn) {
      out.push_back(std::move(r));
      keys.emplace_back();
      continue;
    }
    std::string key = sanitize_name(*r.sn);
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) {
      out.push_back(std::move(r));
      keys.push_back(std::move(key));
      continue;
    }
    auto& kept = out[static_cast<std::size_t>(it - keys.begin())];
    if (is_network(kept) && !is_network(r)) kept = std::move(r);
  }
  return out;
}

/// The count words of a scan's summary line: "Udp" for a network record
/// without a "zenoh://" address, else the transport's name; "{word}: {n}"
/// joined by ", " in byte order of the words.
[[nodiscard]] std::string scan_summary(std::span<const DiscoveredDevice> devices);

}  // namespace manager
}  // namespace kivo::sdk
