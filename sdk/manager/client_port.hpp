#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "client/manager/device_manager.hpp"
#include "sdk/manager/ports.hpp"

namespace kivo::sdk::manager {

/// A device registered with the device client's manager.
// TODO(#17): delegate the device operations to the hub's adapter of a
// registered entry once it is on main; these only forward to the manager.
class EntryView final : public ClientDeviceView {
 public:
  explicit EntryView(std::shared_ptr<client::DeviceEntry> entry) : entry_(std::move(entry)) {}

  const std::shared_ptr<client::DeviceEntry>& entry() const { return entry_; }

  std::optional<device::CapabilityEntry> find_resource(std::string_view key) const override;
  client::Result<std::vector<std::uint8_t>> get(const device::CapabilityEntry& entry) override;
  client::Result<void> set(const device::CapabilityEntry& entry,
                           std::span<const std::uint8_t> payload) override;
  std::string serial_number() const override { return entry_->serial_number(); }
  device::BackendKind backend_kind() const override;
  std::optional<std::uint16_t> device_type() const override;
  std::vector<device::CapabilityEntry> resource_list() const override;
  std::vector<std::string> node_names() const override;
  client::Result<client::stream::DeviceStream> subscribe_raw(std::string_view path) override;

  std::string name() const override { return entry_->name(); }
  std::optional<std::string> protocol() const override;
  bool direct_router() const override { return entry_->via_router_port(); }
  /// The entry keeps its runtime to itself: tasks go to the shared one.
  base::Runtime* runtime() const override { return nullptr; }
  bool is_connected() const override { return entry_->is_connected(); }

 private:
  std::shared_ptr<client::DeviceEntry> entry_;
};

/// The device client's manager as the SDK manager uses it. One view per
/// registered entry, so handles of one connection compare equal.
class DeviceManagerPort final : public ClientPort {
 public:
  explicit DeviceManagerPort(std::shared_ptr<client::DeviceManager> devices)
      : devices_(std::move(devices)) {}

  const std::shared_ptr<client::DeviceManager>& device_manager() const { return devices_; }

  client::Result<ClientHandle> connect_protocol(std::string_view name, std::string_view sn,
                                                const ScanRecord& record,
                                                const ConnectOptions& options) override;
  client::Result<ClientHandle> connect_address(std::string_view address,
                                               const ConnectOptions& options,
                                               std::string_view name) override;
  client::Result<ClientHandle> connect_zenoh(std::string_view name, std::string_view sn,
                                             std::optional<std::string_view> address,
                                             const ConnectOptions& options) override;
  client::Result<ClientHandle> connect_zenoh_by_sn(std::string_view name,
                                                   std::string_view sanitized_sn) override;
  client::Result<void> disconnect(std::string_view name) override;
  std::vector<std::pair<std::string, ClientHandle>> devices() const override;
  std::unique_ptr<EventReceiver> subscribe_events() override;

  /// The one view of `entry`.
  ClientHandle view_of(const std::shared_ptr<client::DeviceEntry>& entry) const;

 private:
  std::shared_ptr<client::DeviceManager> devices_;
  mutable std::mutex views_mutex_;
  mutable std::map<const client::DeviceEntry*, std::weak_ptr<EntryView>> views_;
};

/// The device client's options of a connect.
client::ConnectOptions client_options(const ConnectOptions& options);

}  // namespace kivo::sdk::manager
