/*
 * Converts between scan records and the discovered devices shown to callers, and sums up a scan as
 * text. Native hands join the other scan results by being turned into records and appended after
 * them. The functions work on their arguments alone and share no state.
 */
#include "sdk/manager/records.hpp"

#include <map>

#include <fmt/core.h>

namespace kivo::sdk {

std::string_view transport_name(TransportType t) {
  switch (t) {
    case TransportType::Usb:
      return "Usb";
    case TransportType::Udp:
      return "Udp";
    case TransportType::Zenoh:
      return "Zenoh";
    case TransportType::CppNative:
      return "CppNative";
  }
  // Reached only by a value outside the enumerators.
  return "Usb";
}

namespace manager {

DiscoveredDevice to_discovered(const ScanRecord& r) {
  DiscoveredDevice d;
  d.sn = r.sn.value_or("");
  d.address = r.address;
  // The single address also fills the field that fits its transport: `port` for Usb, `ip` for Udp
  // and Zenoh. CppNative sets neither.
  if (r.transport_type == TransportType::Usb) d.port = r.address;
  if (r.transport_type == TransportType::Udp || r.transport_type == TransportType::Zenoh) {
    d.ip = r.address;
  }
  d.local_ip = r.local_ip;
  d.device_type = core::frame::kind_code(r.device_type);
  d.transport_type = r.transport_type;
  return d;
}

ScanRecord to_record(const DiscoveredDevice& d) {
  // The `port` and `ip` fields are not carried over, as the address is what a record keeps.
  return ScanRecord{d.address, d.sn, d.local_ip, d.transport_type,
                    core::frame::scanned_kind(d.device_type)};
}

void append_native(std::vector<ScanRecord>& records, std::span<const DiscoveredDevice> native) {
  for (const auto& d : native) records.push_back(to_record(d));
}

std::string scan_summary(std::span<const DiscoveredDevice> devices) {
  // The map sorts by word, so the text does not depend on scan order: two Usb devices and one Udp
  // give "Udp: 1, Usb: 2". No devices give an empty string.
  std::map<std::string_view, std::size_t> counts;
  for (const auto& d : devices) {
    bool plain_network =
        d.transport_type == TransportType::Zenoh && !d.address.starts_with("zenoh://");
    ++counts[plain_network ? std::string_view("Udp") : transport_name(d.transport_type)];
  }
  std::string out;
  for (const auto& [word, n] : counts) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}: {}", word, n);
  }
  return out;
}

}  // namespace manager
}  // namespace kivo::sdk
