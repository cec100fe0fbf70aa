#pragma once

#include <memory>

#include "client/manager/device_manager.hpp"
#include "sdk/device/client_device.hpp"

namespace kivo::sdk::device {

/// A device registered with the device client's manager, as the SDK handle
/// and the hub see it.
class ManagerClient : public ClientDeviceOps {
 public:
  explicit ManagerClient(std::shared_ptr<client::DeviceEntry> entry) : entry_(std::move(entry)) {}

  const std::shared_ptr<client::DeviceEntry>& entry() const { return entry_; }

  std::optional<CapabilityEntry> find_resource(std::string_view key) const override;
  client::Result<std::vector<std::uint8_t>> get(const CapabilityEntry& entry) override;
  client::Result<void> set(const CapabilityEntry& entry,
                           std::span<const std::uint8_t> payload) override;
  std::string serial_number() const override { return entry_->serial_number(); }
  BackendKind backend_kind() const override;
  std::optional<std::uint16_t> device_type() const override;
  std::vector<CapabilityEntry> resource_list() const override;
  std::vector<std::string> node_names() const override;
  client::Result<client::stream::DeviceStream> subscribe_raw(std::string_view path) override;

 private:
  std::shared_ptr<client::DeviceEntry> entry_;
};

}  // namespace kivo::sdk::device
