#include "client/manager/device_entry.hpp"

namespace kivo::client {

DeviceEntry::DeviceEntry(std::string name, std::string serial_number, DiscoveredDevice target,
                         std::unique_ptr<ClientDevice> device)
    : kind_(BackendKind::Link),
      name_(std::move(name)),
      serial_number_(std::move(serial_number)),
      target_(std::move(target)),
      info_(device ? device->info() : std::nullopt),
      link_(std::move(device)) {}

DeviceEntry::DeviceEntry(std::string name, std::string serial_number, DiscoveredDevice target,
                         std::shared_ptr<DeviceBackend> backend, Capability capability)
    : kind_(BackendKind::Native),
      name_(std::move(name)),
      serial_number_(std::move(serial_number)),
      target_(std::move(target)),
      native_(std::move(backend)),
      capability_(std::move(capability)) {}

bool DeviceEntry::is_connected() const {
  switch (kind_) {
    case BackendKind::Link: {
      std::shared_lock lock(device_lock_);
      return link_ && link_->is_connected();
    }
    case BackendKind::Network:
      return false;
    case BackendKind::Native:
      return native_ && native_->is_connected();
  }
  return false;
}

base::Runtime* DeviceEntry::runtime() const {
  if (kind_ != BackendKind::Link) return nullptr;
  std::shared_lock lock(device_lock_);
  return link_ ? link_->runtime().get() : nullptr;
}

std::uint32_t DeviceEntry::session_timeout_count() const {
  if (kind_ != BackendKind::Link) return 0;
  std::shared_lock lock(device_lock_);
  return link_ ? link_->session_timeout_count() : 0;
}

void DeviceEntry::set_session_timeout_count(std::uint32_t count) const {
  if (kind_ != BackendKind::Link) return;
  std::shared_lock lock(device_lock_);
  if (link_) link_->set_session_timeout_count(count);
}

CapabilityView DeviceEntry::capability() const {
  return CapabilityView(std::shared_lock(capability_lock_), capability_);
}

std::optional<CapabilityEntry> DeviceEntry::find_resource(std::string_view path) const {
  std::shared_lock lock(capability_lock_);
  return capability_.find_resource(path);
}

std::vector<CapabilityEntry> DeviceEntry::resource_list() const {
  std::shared_lock lock(capability_lock_);
  return capability_.resources();
}

}  // namespace kivo::client
