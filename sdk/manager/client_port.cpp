#include "sdk/manager/client_port.hpp"

#include <chrono>

#include "client/manager/connect_address.hpp"

namespace kivo::sdk::manager {
namespace {

class ClientEvents final : public EventReceiver {
 public:
  explicit ClientEvents(base::broadcast::Receiver<client::DeviceEvent> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::expected<ClientEvent, base::ChannelError>> recv() override {
    auto e = co_await rx_.recv();
    if (!e) co_return std::unexpected(e.error());
    ClientEvent out;
    out.kind = e->kind == client::DeviceEventKind::Connected ? ClientEvent::Kind::Connected
                                                             : ClientEvent::Kind::Disconnected;
    if (out.kind == ClientEvent::Kind::Disconnected) {
      out.reason = static_cast<DisconnectReason>(e->code);
    }
    out.name = std::move(e->name);
    out.sn = std::move(e->serial_number);
    co_return out;
  }

 private:
  base::broadcast::Receiver<client::DeviceEvent> rx_;
};

std::unexpected<client::ClientError> network_unsupported() {
  // TODO(#10): the network connects, once the network backend is on main.
  return std::unexpected(client::ClientError::unsupported("connect over the pub-sub network"));
}

device::CapabilityEntry from_client(const client::CapabilityEntry& e) {
  return {e.path, e.schema_type_id, e.payload_format, e.access, e.internal};
}

}  // namespace

std::optional<device::CapabilityEntry> EntryView::find_resource(std::string_view key) const {
  auto e = entry_->find_resource(key);
  if (!e) return std::nullopt;
  return from_client(*e);
}

client::Result<std::vector<std::uint8_t>> EntryView::get(const device::CapabilityEntry& entry) {
  return client::DeviceManager::get_raw(*entry_, entry.path);
}

client::Result<void> EntryView::set(const device::CapabilityEntry& entry,
                                    std::span<const std::uint8_t> payload) {
  return client::DeviceManager::set_raw(*entry_, entry.path, payload);
}

device::BackendKind EntryView::backend_kind() const {
  switch (entry_->kind()) {
    case client::BackendKind::Link:
      return device::BackendKind::DeviceLink;
    case client::BackendKind::Network:
      return device::BackendKind::Zenoh;
    case client::BackendKind::Native:
      return device::BackendKind::Native;
  }
  return device::BackendKind::DeviceLink;
}

std::optional<std::uint16_t> EntryView::device_type() const {
  const auto& info = entry_->info();
  if (!info) return std::nullopt;
  return info->device_type;
}

std::vector<device::CapabilityEntry> EntryView::resource_list() const {
  std::vector<device::CapabilityEntry> out;
  for (const auto& e : entry_->resource_list()) out.push_back(from_client(e));
  return out;
}

std::vector<std::string> EntryView::node_names() const {
  std::vector<std::string> out;
  const auto view = entry_->capability();
  for (const auto& [id, node] : view->nodes()) out.push_back(node.path);
  return out;
}

client::Result<client::stream::DeviceStream> EntryView::subscribe_raw(std::string_view path) {
  return client::DeviceManager::subscribe_raw(*entry_, path);
}

std::optional<std::string> EntryView::protocol() const {
  const auto& info = entry_->info();
  if (!info) return std::nullopt;
  return info->protocol;
}

client::ConnectOptions client_options(const ConnectOptions& o) {
  client::ConnectOptions c;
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

ClientHandle DeviceManagerPort::view_of(const std::shared_ptr<client::DeviceEntry>& entry) const {
  std::lock_guard lock(views_mutex_);
  for (auto it = views_.begin(); it != views_.end();) {
    it = it->second.expired() ? views_.erase(it) : std::next(it);
  }
  auto& slot = views_[entry.get()];
  auto view = slot.lock();
  if (!view || view->entry() != entry) {
    view = std::make_shared<EntryView>(entry);
    slot = view;
  }
  return view;
}

client::Result<ClientHandle> DeviceManagerPort::connect_protocol(std::string_view name,
                                                                 std::string_view sn,
                                                                 const ScanRecord& record,
                                                                 const ConnectOptions& options) {
  client::NetworkConnectSettings network;
  network.client_endpoint = options.client_endpoint;
  network.listen = options.listen;
  auto entry =
      KIVO_TRY(devices_->connect_protocol(name, sn, record, client_options(options), network));
  return view_of(entry);
}

client::Result<ClientHandle> DeviceManagerPort::connect_address(std::string_view address,
                                                                const ConnectOptions& options,
                                                                std::string_view name) {
  auto entry =
      KIVO_TRY(client::manager::connect_address(*devices_, address, client_options(options), name));
  return view_of(entry);
}

client::Result<ClientHandle> DeviceManagerPort::connect_zenoh(std::string_view, std::string_view,
                                                              std::optional<std::string_view>,
                                                              const ConnectOptions&) {
  return network_unsupported();
}

client::Result<ClientHandle> DeviceManagerPort::connect_zenoh_by_sn(std::string_view,
                                                                    std::string_view) {
  return network_unsupported();
}

client::Result<void> DeviceManagerPort::disconnect(std::string_view name) {
  return devices_->disconnect(name);
}

std::vector<std::pair<std::string, ClientHandle>> DeviceManagerPort::devices() const {
  std::vector<std::pair<std::string, ClientHandle>> out;
  for (auto& [name, entry] : devices_->connected_devices()) out.emplace_back(name, view_of(entry));
  return out;
}

std::unique_ptr<EventReceiver> DeviceManagerPort::subscribe_events() {
  return std::make_unique<ClientEvents>(devices_->subscribe_events());
}

}  // namespace kivo::sdk::manager
