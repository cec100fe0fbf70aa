#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "client/manager/device_manager.hpp"
#include "sdk/device/manager_client.hpp"
#include "sdk/manager/ports.hpp"

namespace kivo::sdk::manager {

/// A device registered with the device client's manager, with what the SDK
/// manager reads beside the device operations.
class EntryView final : public device::ManagerClientOf<ClientDeviceView> {
 public:
  using ManagerClientOf::ManagerClientOf;

  std::string name() const override { return entry()->name(); }
  std::optional<std::string> protocol() const override;
  bool direct_router() const override { return entry()->via_router_port(); }
  base::Runtime* runtime() const override { return entry()->runtime(); }
  bool is_connected() const override { return entry()->is_connected(); }
  std::optional<device::ReportedInfo> reported_info() const override;
  log::DeviceLogFacts log_facts() const override;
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
  client::Result<ClientHandle> connect_zenoh_by_sn(
      std::string_view name, std::string_view sanitized_sn,
      const std::optional<base::CancellationToken>& stop) override;
  client::Result<ClientHandle> register_backend(std::string_view name, std::string_view sn,
                                                const ScanRecord& target,
                                                std::shared_ptr<client::DeviceBackend> backend,
                                                client::Capability capability) override;
  client::Result<void> disconnect(std::string_view name) override;
  std::vector<std::pair<std::string, ClientHandle>> devices() const override;
  std::vector<std::string> names() const override { return devices_->device_names(); }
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
