#include "client/manager/device_entry.hpp"

#include "client/manager/link_backend.hpp"

namespace kivo::client {

DeviceEntry::DeviceEntry(std::string name, std::string serial_number, DiscoveredDevice target,
                         std::unique_ptr<ClientDevice> device)
    : name_(std::move(name)),
      serial_number_(std::move(serial_number)),
      target_(std::move(target)),
      info_(device ? device->info() : std::nullopt),
      backend_(std::make_shared<LinkBackend>(std::move(device))) {}

DeviceEntry::DeviceEntry(std::string name, std::string serial_number, DiscoveredDevice target,
                         std::shared_ptr<DeviceBackend> backend, Capability capability,
                         std::optional<ClientDeviceInfo> info, bool via_router_port)
    : name_(std::move(name)),
      serial_number_(std::move(serial_number)),
      target_(std::move(target)),
      info_(std::move(info)),
      via_router_port_(via_router_port),
      backend_(std::move(backend)),
      capability_(std::move(capability)) {}

CapabilityView DeviceEntry::capability() const {
  return CapabilityView(std::shared_lock(capability_lock_), capability_);
}

std::optional<CapabilityEntry> DeviceEntry::find_resource(std::string_view path) const {
  std::shared_lock lock(capability_lock_);
  return capability_.find_resource(path);
}

std::optional<CapabilityEntry> DeviceEntry::find_record(std::string_view path) const {
  std::shared_lock lock(capability_lock_);
  return capability_.find_record(path);
}

std::vector<CapabilityEntry> DeviceEntry::resource_list() const {
  std::shared_lock lock(capability_lock_);
  return capability_.resources();
}

}  // namespace kivo::client
