#include "client/manager/connect_address.hpp"

#include <string>

namespace kivo::client::manager {

Result<std::shared_ptr<DeviceEntry>> connect_address(DeviceManager& devices,
                                                     std::string_view address,
                                                     const ConnectOptions& options,
                                                     std::string_view name) {
  // The connect of a scanned UDP record does exactly this once the record
  // names no serial number and no interface; the address stands in for the
  // serial number the probe may not report.
  DiscoveredDevice target{std::string(address), std::nullopt, std::nullopt, TransportType::Udp,
                          core::frame::DeviceKind::Unknown};
  return devices.connect_protocol(name, address, target, options);
}

}  // namespace kivo::client::manager
