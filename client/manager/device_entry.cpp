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
  const CapabilityEntry* e = capability_.find(path);
  if (e == nullptr) return std::nullopt;
  CapabilityEntry out;
  out.json_schema = e->json_schema;
  out.resource_id = e->resource_id;
  out.node_id = e->node_id;
  out.schema_type_id = e->schema_type_id;
  out.internal = e->internal;
  out.payload_format = e->payload_format;
  out.default_priority = e->default_priority;
  out.access = e->access;
  return out;
}

std::vector<CapabilityEntry> DeviceEntry::resource_list() const {
  std::shared_lock lock(capability_lock_);
  return capability_.resources();
}

std::vector<std::string> DeviceEntry::node_names() const {
  std::vector<std::string> out;
  std::shared_lock lock(capability_lock_);
  for (const auto& [id, node] : capability_.nodes()) out.push_back(node.path);
  return out;
}

std::optional<std::uint16_t> DeviceEntry::device_type() const {
  if (!info_) return std::nullopt;
  return info_->device_type;
}

std::optional<std::string> DeviceEntry::protocol() const {
  if (!info_) return std::nullopt;
  return info_->protocol;
}

Result<CapabilityEntry> DeviceEntry::resolve(std::string_view path) const {
  // The backends take the path from the caller: the record's own is not copied.
  auto found = find_record(path);
  if (!found) return std::unexpected(ClientError::path_not_found(std::string(path)));
  return std::move(*found);
}

Result<std::vector<std::uint8_t>> DeviceEntry::get(std::string_view path) const {
  auto record = KIVO_TRY(resolve(path));
  return backend_->get(ResourceRef{path, record});
}

Result<void> DeviceEntry::set(std::string_view path, std::span<const std::uint8_t> value) const {
  auto record = KIVO_TRY(resolve(path));
  return backend_->set(ResourceRef{path, record}, value);
}

Result<stream::DeviceStream> DeviceEntry::subscribe(std::string_view path) const {
  auto record = KIVO_TRY(resolve(path));
  return backend_->subscribe(ResourceRef{path, record});
}

Result<stream::PublishRoute> DeviceEntry::open_publish(std::string_view path) const {
  auto record = KIVO_TRY(resolve(path));
  return backend_->open_publish(ResourceRef{path, record});
}

}  // namespace kivo::client
