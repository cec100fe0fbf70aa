#include "sdk/device/manager_client.hpp"

namespace kivo::sdk::device {
namespace {

CapabilityEntry from_client(const client::CapabilityEntry& e) {
  return {e.path, e.schema_type_id, e.payload_format, e.access, e.internal};
}

}  // namespace

std::optional<CapabilityEntry> ManagerClient::find_resource(std::string_view key) const {
  auto e = entry_->find_resource(key);
  if (!e) return std::nullopt;
  return from_client(*e);
}

client::Result<std::vector<std::uint8_t>> ManagerClient::get(const CapabilityEntry& entry) {
  return client::DeviceManager::get_raw(*entry_, entry.path);
}

client::Result<void> ManagerClient::set(const CapabilityEntry& entry,
                                        std::span<const std::uint8_t> payload) {
  return client::DeviceManager::set_raw(*entry_, entry.path, payload);
}

BackendKind ManagerClient::backend_kind() const {
  switch (entry_->kind()) {
    case client::BackendKind::Link:
      return BackendKind::DeviceLink;
    case client::BackendKind::Network:
      return BackendKind::Zenoh;
    case client::BackendKind::Native:
      return BackendKind::Native;
  }
  return BackendKind::DeviceLink;
}

std::optional<std::uint16_t> ManagerClient::device_type() const {
  const auto& info = entry_->info();
  if (!info) return std::nullopt;
  return info->device_type;
}

std::vector<CapabilityEntry> ManagerClient::resource_list() const {
  std::vector<CapabilityEntry> out;
  for (const auto& e : entry_->resource_list()) out.push_back(from_client(e));
  return out;
}

std::vector<std::string> ManagerClient::node_names() const {
  std::vector<std::string> out;
  const auto view = entry_->capability();
  for (const auto& [id, node] : view->nodes()) out.push_back(node.path);
  return out;
}

client::Result<client::stream::DeviceStream> ManagerClient::subscribe_raw(std::string_view path) {
  return client::DeviceManager::subscribe_raw(*entry_, path);
}

}  // namespace kivo::sdk::device
