#pragma once

#include <memory>

#include "client/manager/device_manager.hpp"
#include "sdk/device/client_device.hpp"

namespace kivo::sdk::device {

/// The SDK's view of one capability entry of the device client.
CapabilityEntry from_client(const client::CapabilityEntry& e);

/// A device registered with the device client's manager, as the SDK handle
/// and the hub see it. `Base` is `ClientDeviceOps` or an interface extending
/// it, so wider views (the SDK manager's) reuse these operations.
template <class Base>
class ManagerClientOf : public Base {
 public:
  explicit ManagerClientOf(std::shared_ptr<client::DeviceEntry> entry)
      : entry_(std::move(entry)) {}

  const std::shared_ptr<client::DeviceEntry>& entry() const { return entry_; }

  std::optional<CapabilityEntry> find_resource(std::string_view key) const override {
    auto e = entry_->find_resource(key);
    if (!e) return std::nullopt;
    return from_client(*e);
  }
  client::Result<std::vector<std::uint8_t>> get(const CapabilityEntry& entry) override {
    return client::DeviceManager::get_raw(*entry_, entry.path);
  }
  client::Result<void> set(const CapabilityEntry& entry,
                           std::span<const std::uint8_t> payload) override {
    return client::DeviceManager::set_raw(*entry_, entry.path, payload);
  }
  std::string serial_number() const override { return entry_->serial_number(); }
  BackendKind backend_kind() const override { return entry_->kind(); }
  std::optional<std::uint16_t> device_type() const override {
    const auto& info = entry_->info();
    if (!info) return std::nullopt;
    return info->device_type;
  }
  std::vector<CapabilityEntry> resource_list() const override {
    std::vector<CapabilityEntry> out;
    for (const auto& e : entry_->resource_list()) out.push_back(from_client(e));
    return out;
  }
  std::vector<std::string> node_names() const override {
    std::vector<std::string> out;
    const auto view = entry_->capability();
    for (const auto& [id, node] : view->nodes()) out.push_back(node.path);
    return out;
  }
  client::Result<client::stream::DeviceStream> subscribe_raw(std::string_view path) override {
    return client::DeviceManager::subscribe_raw(*entry_, path);
  }
  client::Result<client::stream::PublishRoute> open_publish(std::string_view path) override {
    auto resource = entry_->find_resource(path);
    if (!resource) return std::unexpected(client::ClientError::path_not_found(std::string(path)));
    return entry_->backend().open_publish(client::ResourceRef{path, *resource});
  }
  client::Result<std::unique_ptr<RawPublisherOps>> open_raw_publisher(
      std::string_view path) override {
    auto publisher = KIVO_TRY(entry_->backend().open_raw_publisher(path));
    return std::make_unique<ClientRawPublisher>(std::move(publisher));
  }
  client::Result<client::TimeSyncResult> sync_time() override {
    return entry_->backend().sync_time_blocking();
  }
  std::shared_ptr<client::DeviceBackend> backend() const override {
    return entry_->shared_backend();
  }
  std::shared_ptr<client::DeviceEntry> bridge_entry() const override {
    return entry_->backend().bridged() ? entry_ : nullptr;
  }

 private:
  std::shared_ptr<client::DeviceEntry> entry_;
};

using ManagerClient = ManagerClientOf<ClientDeviceOps>;

}  // namespace kivo::sdk::device
