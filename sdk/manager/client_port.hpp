/*
 * Declares the port through which SdkManager reaches the real device client, and the conversion of
 * connect options that goes with it. SdkManager creates this port by itself when its caller
 * supplies no client port, so another implementation of ClientPort can take its place. The class
 * keeps no state beyond the shared manager: names, entries and events all live there, and simple
 * lookups are forwarded inline.
 */
#pragma once

#include <memory>

#include "client/manager/device_manager.hpp"
#include "sdk/manager/ports.hpp"

namespace kivo::sdk::manager {

/// The device client's manager as the SDK manager uses it: the devices it
/// hands out are the manager's own entries.
class DeviceManagerPort final : public ClientPort {
 public:
  // The pointer must not be null, since the methods use it without a check.
  explicit DeviceManagerPort(std::shared_ptr<client::DeviceManager> devices)
      : devices_(std::move(devices)) {}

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
  client::Result<ClientHandle> disconnect(std::string_view name,
                                          const client::DeviceEntry* only) override;
  // Must return the registered entry itself: SdkManager::disconnect_own compares it by identity
  // with a device's handle to see whether the name still belongs to that connection.
  ClientHandle device(std::string_view name) const override { return devices_->device(name); }
  std::vector<std::pair<std::string, ClientHandle>> devices() const override;
  std::vector<std::string> names() const override { return devices_->device_names(); }
  std::unique_ptr<EventReceiver> subscribe_events() override;

 private:
  // Shared ownership keeps the manager alive for as long as the port exists.
  std::shared_ptr<client::DeviceManager> devices_;
};

/// The device client's options of a connect.
client::ConnectOptions client_options(const ConnectOptions& options);

}  // namespace kivo::sdk::manager
