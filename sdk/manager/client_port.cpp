/*
 * Adapts the device client's manager to the port interface that SdkManager works through. Each
 * call converts the SDK's options where needed, forwards to the shared manager and hands back the
 * manager's own entry, which callers later compare by address to tell one connection from another
 * under the same name. Failures stay client errors here; SdkManager turns them into SDK errors.
 * Events take a separate path: a subscription is wrapped in a receiver that translates each client
 * event as it is awaited.
 */
#include "sdk/manager/client_port.hpp"

#include <chrono>

#include "base/async.hpp"
#include "client/manager/connect_address.hpp"

namespace kivo::sdk::manager {
namespace {

class ClientEvents final : public EventReceiver {
 public:
  explicit ClientEvents(base::broadcast::Receiver<client::DeviceEvent> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::expected<ClientEvent, base::ChannelError>> recv() override {
    auto e = co_await rx_.recv();
    // Errors go to the caller unchanged, a lag included, because the caller decides what they
    // mean: SdkManager::watch_disconnect_events keeps listening after a lag and stops on any other
    // error.
    if (!e) co_return std::unexpected(e.error());
    ClientEvent out;
    // Any kind other than Connected is reported as Disconnected.
    out.kind = e->kind == client::DeviceEventKind::Connected ? ClientEvent::Kind::Connected
                                                             : ClientEvent::Kind::Disconnected;
    // The reason is filled in only for a disconnect; for a connect it keeps its default and
    // carries no meaning.
    if (out.kind == ClientEvent::Kind::Disconnected) {
      out.reason = e->reason();
    }
    out.name = std::move(e->name);
    out.sn = std::move(e->serial_number);
    co_return out;
  }

 private:
  base::broadcast::Receiver<client::DeviceEvent> rx_;
};

client::NetworkConnectSettings network_settings(const ConnectOptions& options) {
  client::NetworkConnectSettings network;
  network.client_endpoint = options.client_endpoint;
  network.listen = options.listen;
  return network;
}

}  // namespace

client::ConnectOptions client_options(const ConnectOptions& o) {
  client::ConnectOptions c;
  // An unset interval stays unset rather than becoming zero; a value of 500 becomes 500
  // milliseconds.
  c.auto_time_sync_interval =
      o.auto_time_sync_interval_ms
          ? std::optional<std::chrono::milliseconds>(*o.auto_time_sync_interval_ms)
          : std::nullopt;
  c.timeout_ms = o.timeout_ms;
  c.retry_count = o.retry_count;
  c.heartbeat_interval_ms = o.heartbeat_interval_ms;
  c.session_timeout_count = o.session_timeout_count;
  return c;
}

client::Result<ClientHandle> DeviceManagerPort::connect_protocol(std::string_view name,
                                                                 std::string_view sn,
                                                                 const ScanRecord& record,
                                                                 const ConnectOptions& options) {
  auto entry = KIVO_TRY(devices_->connect_protocol(name, sn, record, client_options(options),
                                                   network_settings(options)));
  return entry;
}

client::Result<ClientHandle> DeviceManagerPort::connect_address(std::string_view address,
                                                                const ConnectOptions& options,
                                                                std::string_view name) {
  auto entry =
      KIVO_TRY(client::manager::connect_address(*devices_, address, client_options(options), name));
  return entry;
}

client::Result<ClientHandle> DeviceManagerPort::connect_zenoh(
    std::string_view name, std::string_view sn, std::optional<std::string_view> address,
    const ConnectOptions& options) {
  // Only the endpoint and listen settings go along here; the time-out, retry and heartbeat values
  // in options are not passed on.
  auto entry =
      KIVO_TRY(devices_->connect_zenoh(name, sn, address, network_settings(options)));
  return entry;
}

client::Result<ClientHandle> DeviceManagerPort::connect_zenoh_by_sn(
    std::string_view name, std::string_view sanitized_sn,
    const std::optional<base::CancellationToken>& stop) {
  auto entry = KIVO_TRY(devices_->connect_zenoh_by_sn(name, sanitized_sn, stop));
  return entry;
}

client::Result<ClientHandle> DeviceManagerPort::register_backend(
    std::string_view name, std::string_view sn, const ScanRecord& target,
    std::shared_ptr<client::DeviceBackend> backend, client::Capability capability) {
  // Unlike the connect calls, the entry is built here around the caller's backend, which is moved
  // into it.
  auto entry = std::make_shared<client::DeviceEntry>(std::string(name), std::string(sn), target,
                                                     std::move(backend), std::move(capability));
  // If the name cannot be assigned, the error returns from here and the new entry is not handed
  // out.
  KIVO_TRY(devices_->assign_alias(name, sn, entry));
  return entry;
}

client::Result<ClientHandle> DeviceManagerPort::disconnect(std::string_view name,
                                                           const client::DeviceEntry* only) {
  return devices_->disconnect(name, only);
}

std::vector<std::pair<std::string, ClientHandle>> DeviceManagerPort::devices() const {
  std::vector<std::pair<std::string, ClientHandle>> out;
  // Name and handle are copied into the result, so the list stays valid when the manager's
  // registry changes. SdkManager::connected_devices still tests each entry with is_connected.
  for (auto& [name, entry] : devices_->connected_devices()) out.emplace_back(name, entry);
  return out;
}

std::unique_ptr<EventReceiver> DeviceManagerPort::subscribe_events() {
  // The subscription exists as soon as this returns. SdkManager::post_connect relies on that: it
  // subscribes before spawning its watcher task, so the watcher's first events are not lost to a
  // late start.
  return std::make_unique<ClientEvents>(devices_->subscribe_events());
}

}  // namespace kivo::sdk::manager
