#include "sdk/manager/manager.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>
#include <thread>

#include "base/async.hpp"
#include "base/hand_off.hpp"
#include "base/log.hpp"
#include "client/discovery/discovery.hpp"
#include "client/presence/keys.hpp"
#include "client/presence/zenoh_lease.hpp"
#include "core/frame/device_kind.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/error/client_errors.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/manager/client_port.hpp"
#include "sdk/manager/takeover.hpp"
#include "sdk/user/registry.hpp"

namespace kivo::sdk {
namespace {

constexpr const char* kTarget = "kivo_sdk::manager";

using manager::ClientHandle;

std::string_view outcome_text(base::TaskOutcome outcome) {
  switch (outcome) {
    case base::TaskOutcome::Completed:
      return "task completed";
    case base::TaskOutcome::Aborted:
      return "task was cancelled";
    case base::TaskOutcome::Failed:
      return "task failed";
  }
  return "task failed";
}

/// Aborts `task` and waits a bounded time for its end, so what it holds
/// (a token, a watcher) is gone when the caller goes on. Never waits on a
/// single-thread runtime's thread, which may be the one that has to run it.
void stop_task(const base::TaskHandle& task) {
  task.abort();
  if (base::on_single_thread_runtime()) return;
  (void)task.join(std::chrono::seconds(2));
}

/// `work` done whole where it may wait, from a subscription callback's thread
/// too (`base::run_where_it_may_wait`); a runtime that dropped it unrun is
/// an internal error.
template <class F>
SdkResult<void> where_it_may_wait(F work) {
  auto done = base::run_where_it_may_wait(std::move(work));
  if (!done) return std::unexpected(internal_error::work_not_run(done.error().message()));
  return std::move(*done);
}

/// Takes `name`'s entry out of `map` while it is `only`'s.
template <class Mutex, class Map>
auto take_entry(Mutex& mutex, Map& map, std::string_view name,
                const client::DeviceEntry* only) -> std::optional<typename Map::mapped_type> {
  std::lock_guard lock(mutex);
  auto it = map.find(name);
  if (it == map.end() || it->second.connection.get() != only) return std::nullopt;
  auto value = std::move(it->second);
  map.erase(it);
  return value;
}

/// Adds (name, connection) of each entry of `map` under `name` (every
/// name: none) to `out`, each pair once.
template <class Mutex, class Map>
void add_connections(Mutex& mutex, const Map& map, std::optional<std::string_view> name,
                     std::vector<std::pair<std::string, ClientHandle>>& out) {
  std::lock_guard lock(mutex);
  for (const auto& [held, entry] : map) {
    const ClientHandle& connection = entry.connection;
    if ((name && held != *name) || !connection) continue;
    const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& p) {
      return p.first == held && p.second == connection;
    });
    if (!seen) out.emplace_back(held, connection);
  }
}

}  // namespace

std::shared_ptr<SdkManager> SdkManager::create(manager::ManagerPorts ports) {
  return std::shared_ptr<SdkManager>(new SdkManager(std::move(ports)));
}

SdkManager::SdkManager(manager::ManagerPorts ports) : ports_(std::move(ports)) {
  // Before any device registers: the hub serves its family's virtual
  // resources, whose handlers must be in place.
  families::install_families();
  if (!ports_.client) {
    ports_.client =
        std::make_shared<manager::DeviceManagerPort>(std::make_shared<client::DeviceManager>());
  }
  if (!ports_.discovery) ports_.discovery = manager::client_discovery();
  if (!ports_.native) ports_.native = manager::cpp_native_hands();
  if (!ports_.network) ports_.network = manager::client_network();
  if (!ports_.hub) ports_.hub = manager::global_hub();
  if (!ports_.device_log) ports_.device_log = manager::device_log_capture();
}

SdkManager::~SdkManager() {
  // Tasks that outlive their manager would act on nothing; stop them.
  for (auto& [name, token] : node_tokens_) token.task.abort();
  for (auto& [name, watcher] : watchers_) watcher.task.abort();
}

SdkManager& SdkManager::instance() {
  // Leaked: device tasks may still run while the process exits. Held by its
  // owner's address, so a leak check sees it kept rather than lost.
  static const auto* const owner = new std::shared_ptr<SdkManager>(create({}));
  return **owner;
}

// ----------------------------------------------------------- registration

Device SdkManager::new_device(ClientHandle client, bool enable_bridge) {
  std::string sn = client->serial_number();
  const auto device_type = client->device_type();
  const std::uint8_t kind = Device::device_kind_code(*client);
  if (device_type && *device_type > 0xFF) {
    KIVO_WARN("kivo_sdk::device",
              "Device type value exceeds supported range; virtual resource routing may be "
              "limited.");
  } else if (!device_type && kind == kind_code(core::frame::DeviceKind::Unknown)) {
    KIVO_WARN("kivo_sdk::device",
              "Device info unavailable; using default device class. Virtual resources may not "
              "be available.");
  }

  std::shared_ptr<SdkParamStore> store;
  auto user = UserRegistry::current_user_info();
  auto loaded = user ? SdkParamStore::load(sn, kind, user->user_id)
                     : SdkResult<std::shared_ptr<SdkParamStore>>(std::unexpected(user.error()));
  if (loaded) {
    store = std::move(*loaded);
  } else {
    KIVO_WARN("kivo_sdk::device",
              "Failed to load SdkParamStore for {}: {}, using empty store for current user", sn,
              loaded.error());
    auto again = UserRegistry::current_user_info();
    std::optional<std::string> user_id;
    if (again) {
      user_id = again->user_id;
    } else {
      KIVO_ERROR("kivo_sdk::device",
                 "Failed to resolve current SDK user for {}: {}. Param persistence is disabled "
                 "until user switch succeeds.",
                 sn, again.error());
    }
    store = std::make_shared<SdkParamStore>(sn, kind, std::move(user_id), ParamTable{});
  }

  ports_.hub->register_client(sn, kind, store, client);

  auto log_context = log::device_log_manager(sn);
  Device device(std::move(sn), client, std::move(store), std::move(log_context), enable_bridge);
  ports_.device_log->start(device, *client);
  return device;
}

SdkResult<Device> SdkManager::register_backend(const std::string& name, const std::string& sn,
                                               const ScanRecord& target,
                                               std::shared_ptr<client::DeviceBackend> backend,
                                               client::Capability capability, bool enable_bridge) {
  auto client =
      ports_.client->register_backend(name, sn, target, std::move(backend), std::move(capability));
  if (!client) return std::unexpected(from_client_error(std::move(client.error())));
  if (auto refused = refuse_second_name(name, *client)) return std::unexpected(std::move(*refused));
  Device device = new_device(*client, enable_bridge);
  std::optional<Registered> replaced;  // released outside the lock
  std::unique_lock lock(devices_mutex_);
  auto [it, inserted] = devices_.try_emplace(name, Registered{device, *client});
  if (!inserted) replaced = std::exchange(it->second, Registered{device, *client});
  return device;
}

std::optional<SdkError> SdkManager::refuse_second_name(const std::string& name,
                                                       const ClientHandle& client) {
  for (const auto& [held, other] : ports_.client->devices()) {
    if (held == name || other == client || other->serial_number() != client->serial_number()) {
      continue;
    }
    (void)ports_.client->disconnect(name, client.get());
    return manager::name_of_connected_device(name, client->serial_number(), held);
  }
  return std::nullopt;
}

// ------------------------------------------------------- post-connect

base::Runtime& SdkManager::runtime_for(const ClientHandle& client) const {
  if (base::Runtime* rt = client->runtime()) return *rt;
  return base::Runtime::background();
}

void SdkManager::record_watcher(const std::string& name, DeviceTask task) {
  std::optional<DeviceTask> old;
  {
    std::lock_guard lock(watchers_mutex_);
    auto [it, inserted] = watchers_.try_emplace(name, task);
    if (!inserted) old = std::exchange(it->second, std::move(task));
  }
  // A replaced watcher would otherwise act on the new connection later.
  if (old) stop_task(old->task);
}

void SdkManager::post_connect(const std::string& name, const Device& device,
                              const ClientHandle& client, bool enable_bridge) {
  {
    std::optional<Registered> replaced;  // dropped, not disconnected
    std::unique_lock lock(devices_mutex_);
    auto [it, inserted] = devices_.try_emplace(name, Registered{device, client});
    if (!inserted) replaced = std::exchange(it->second, Registered{device, client});
  }
  base::Runtime& rt = runtime_for(client);
  auto& network = *ports_.network;

  if (client->backend_traits().networked) {
    auto protocol = client->protocol();
    if (client->via_router_port() || (enable_bridge && protocol && *protocol != "kivo-proto")) {
      record_watcher(name, {client, network.spawn_disconnect_only_watcher(rt, weak_from_this(),
                                                                          name, device.sn())});
      return;
    }
    if (!enable_bridge) return;
    std::uint32_t priority = start_node_token(name, client);
    record_watcher(
        name, {client, network.spawn_bridge_watcher(rt, weak_from_this(), name, device.sn(),
                                                    std::chrono::milliseconds(3000), priority)});
    return;
  }

  // Detached on purpose: it ends with the device's first disconnect event.
  (void)rt.spawn(watch_disconnect_events(weak_from_this(), name, client,
                                         ports_.client->subscribe_events()));
  if (!enable_bridge) return;
  (void)start_node_token(name, client);
  auto [tx, rx] = base::oneshot::channel<manager::BridgeShutdown>();
  base::TaskHandle task = network.spawn_bridge(rt, name, client, std::move(rx));
  std::optional<DeviceBridge> replaced;  // dropping its sender stops the old bridge
  std::lock_guard lock(bridges_mutex_);
  auto it = bridges_.find(name);
  if (it != bridges_.end()) {
    replaced.emplace(std::move(it->second));
    bridges_.erase(it);
  }
  bridges_.emplace(name, DeviceBridge{client, std::move(task), std::move(tx)});
}

std::uint32_t SdkManager::start_node_token(std::string_view name, const ClientHandle& client) {
  auto [tx, rx] = base::oneshot::channel<manager::NodeTokenReply>();
  base::TaskHandle task = ports_.network->spawn_node_token(
      runtime_for(client), std::move(tx), client::manager::sanitize_name(client->serial_number()));
  auto reply = rx.recv_blocking(kNodeTokenWait);
  if (!reply || !reply->declared) {
    task.abort();
    return 1;
  }
  std::optional<NodeToken> old;
  {
    std::lock_guard lock(node_tokens_mutex_);
    NodeToken token{{client, task}, reply->priority};
    auto [it, inserted] = node_tokens_.try_emplace(std::string(name), token);
    if (!inserted) old = std::exchange(it->second, std::move(token));
  }
  // A replaced token task would otherwise keep its token declared.
  if (old) stop_task(old->task);
  return reply->priority;
}

asio::awaitable<void> SdkManager::watch_disconnect_events(
    std::weak_ptr<SdkManager> weak, std::string name, std::weak_ptr<client::DeviceEntry> watched,
    std::unique_ptr<manager::EventReceiver> rx) {
  for (;;) {
    auto event = co_await rx->recv();
    if (!event) {
      // A lag only lost other devices' events as far as we can tell; this
      // device's own loss may still come, so keep listening.
      if (event.error().kind() == base::ChannelErrorKind::Lagged) continue;
      co_return;
    }
    if (event->kind != manager::ClientEvent::Kind::Disconnected || event->name != name) continue;
    // A requested disconnect cleans up by itself.
    if (event->reason == client::DisconnectReason::UserInitiated) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    // Marked: tests assert this line.
    KIVO_INFO(kTarget, "[{}] Disconnect event ({}), cleaning up SDK state", name,
              client::display_text(event->reason));
    // Only this connection's state: the device may be back already under
    // the same name, on a connection this cleanup must leave alone.
    auto connection = watched.lock();
    if (!connection) co_return;  // nothing holds it any more
    if (auto r = self->ports_.client->disconnect(name, connection.get()); !r) {
      KIVO_DEBUG(kTarget, "[{}] inner.disconnect during cleanup returned: {}", name, r.error());
    }
    self->cleanup_sdk_state(name, connection);
    co_return;
  }
}

// ------------------------------------------------------------- listings

std::vector<std::pair<std::string, Device>> SdkManager::connected_devices() {
  std::vector<std::pair<std::string, ClientHandle>> connected;
  for (auto& [name, client] : ports_.client->devices()) {
    if (client->is_connected()) connected.emplace_back(std::move(name), std::move(client));
  }
  std::set<std::string, std::less<>> names;
  for (const auto& [name, client] : connected) names.insert(name);

  std::vector<std::pair<std::string, Device>> result;
  std::vector<std::pair<std::string, Registered>> lost;  // released outside the lock
  {
    std::unique_lock lock(devices_mutex_);
    for (auto it = devices_.begin(); it != devices_.end();) {
      if (names.contains(it->first)) {
        ++it;
      } else {
        lost.emplace_back(it->first, std::move(it->second));
        it = devices_.erase(it);
      }
    }
    for (auto& [name, client] : connected) {
      auto it = devices_.find(name);
      if (it == devices_.end()) {
        it = devices_.emplace(name, Registered{new_device(client, true), client}).first;
      }
      result.emplace_back(name, it->second.device);
    }
  }
  // The client lost these without us hearing of it: stop what runs for them.
  for (auto& [name, r] : lost) cleanup_sdk_state(name, r.connection);
  return result;
}

std::vector<hub::TopicInfo> SdkManager::global_topics() {
  std::vector<hub::TopicInfo> out;
  std::set<std::string> seen;
  for (const auto& [name, d] : connected_devices()) {
    for (auto& t : ports_.hub->available_virtual_topics(d)) {
      if (t.is_global && seen.insert(t.path).second) out.push_back(std::move(t));
    }
  }
  return out;
}

std::vector<std::shared_ptr<SdkParamStore>> SdkManager::param_stores() const {
  std::vector<std::shared_ptr<SdkParamStore>> stores;
  std::shared_lock lock(devices_mutex_);
  for (const auto& [name, r] : devices_) {
    if (r.connection->is_connected()) stores.push_back(r.device.param_store());
  }
  return stores;
}

std::optional<Device> SdkManager::device(std::string_view name) const {
  std::shared_lock lock(devices_mutex_);
  auto it = devices_.find(name);
  if (it == devices_.end()) return std::nullopt;
  return it->second.device;
}

std::vector<std::string> SdkManager::device_names() const {
  std::shared_lock lock(devices_mutex_);
  std::vector<std::string> out;
  for (const auto& [name, d] : devices_) out.push_back(name);
  return out;
}

std::vector<std::string> SdkManager::bridge_names() const {
  std::lock_guard lock(bridges_mutex_);
  std::vector<std::string> out;
  for (const auto& [name, b] : bridges_) out.push_back(name);
  return out;
}

std::vector<std::string> SdkManager::node_token_names() const {
  std::lock_guard lock(node_tokens_mutex_);
  std::vector<std::string> out;
  for (const auto& [name, t] : node_tokens_) out.push_back(name);
  return out;
}

std::vector<std::string> SdkManager::watcher_names() const {
  std::lock_guard lock(watchers_mutex_);
  std::vector<std::string> out;
  for (const auto& [name, t] : watchers_) out.push_back(name);
  return out;
}

// ------------------------------------------------------------- disconnect

void SdkManager::shutdown_bridge(std::string_view name, const client::DeviceEntry* only) {
  auto bridge = take_entry(bridges_mutex_, bridges_, name, only);
  if (!bridge) return;
  (void)bridge->shutdown_tx.send(manager::BridgeShutdown{});
  KIVO_INFO(kTarget, "Sent shutdown signal to DeviceBridge for '{}'", name);
  if (base::on_single_thread_runtime()) {
    // Waiting here would stall the thread that has to run the bridge.
    KIVO_WARN(kTarget, "Panic caught while awaiting bridge cleanup for '{}'", name);
    return;
  }
  if (!bridge->task.join(kBridgeWait)) {
    // Marked: tests assert this line. The task is left to finish on its own.
    KIVO_WARN(kTarget, "Bridge task for '{}' did not complete within 2s timeout", name);
    return;
  }
  if (auto outcome = bridge->task.outcome(); outcome && *outcome != base::TaskOutcome::Completed) {
    KIVO_WARN(kTarget, "Bridge task for '{}' exited before cleanup completed: {}", name,
              outcome_text(*outcome));
  }
}

void SdkManager::cleanup_sdk_state(std::string_view name, const ClientHandle& connection) {
  const client::DeviceEntry* only = connection.get();
  shutdown_bridge(name, only);
  if (auto token = take_entry(node_tokens_mutex_, node_tokens_, name, only)) stop_task(token->task);
  if (auto watcher = take_entry(watchers_mutex_, watchers_, name, only)) stop_task(watcher->task);
  // The handle goes here, outside the registry's lock.
  take_entry(devices_mutex_, devices_, name, only);
  ports_.hub->unregister_device(connection->serial_number(), only);
}

std::vector<std::pair<std::string, ClientHandle>> SdkManager::closed_connections(
    std::optional<std::string_view> name) const {
  std::vector<std::pair<std::string, ClientHandle>> held;
  add_connections(devices_mutex_, devices_, name, held);
  add_connections(bridges_mutex_, bridges_, name, held);
  add_connections(node_tokens_mutex_, node_tokens_, name, held);
  add_connections(watchers_mutex_, watchers_, name, held);
  const auto open = ports_.client->devices();
  std::erase_if(held, [&](const auto& h) {
    return std::any_of(open.begin(), open.end(),
                       [&](const auto& o) { return o.second == h.second; });
  });
  return held;
}

SdkResult<void> SdkManager::close_and_forget(std::string_view name,
                                             const client::DeviceEntry* only) {
  auto closed = ports_.client->disconnect(name, only);
  if (closed && *closed) cleanup_sdk_state(name, *closed);
  for (const auto& [n, connection] : closed_connections(name)) cleanup_sdk_state(n, connection);
  if (!closed) return std::unexpected(from_client_error(std::move(closed.error())));
  return {};
}

std::unique_ptr<manager::EventReceiver> SdkManager::subscribe_events() {
  return ports_.client->subscribe_events();
}

SdkResult<void> SdkManager::disconnect(std::string_view name) {
  return where_it_may_wait([this, name = std::string(name)] {
    cancel_reconnects(name);
    return close_and_forget(name, nullptr);
  });
}

SdkResult<void> SdkManager::disconnect_device(const Device& device) {
  // A device outside the device client's registry has no name there.
  std::string name = device.client()->name();
  if (name.empty()) return std::unexpected(SdkError::DeviceNotFound{});
  return where_it_may_wait(
      [this, device, name = std::move(name)] { return disconnect_own(name, device); });
}

SdkResult<void> SdkManager::disconnect_own(const std::string& name, const Device& device) {
  const ClientHandle& connection = device.client();
  if (ports_.client->device(name) != connection) {
    // Closed already, and the name is free or holds a newer connection:
    // nothing under the name is this handle's to touch, neither the name's
    // reconnects nor its serial number's log state.
    cleanup_sdk_state(name, connection);
    return {};
  }
  if (device.log_context()) {
    device.log_context()->reset();
    KIVO_DEBUG("kivo_sdk::device", "[{}] Reset log subscription state for reconnection", name);
  }
  cancel_reconnects(name);
  return close_and_forget(name, connection.get());
}

SdkResult<void> SdkManager::disconnect_all() {
  return where_it_may_wait([this] { return disconnect_all_here(); });
}

SdkResult<void> SdkManager::disconnect_all_here() {
  cancel_reconnects(std::nullopt);
  // Every name the client holds, connected or not, then the names only we
  // still hold: a device whose session is already gone still gets its close.
  std::vector<std::string> names = ports_.client->names();
  auto add = [&names](std::vector<std::string> more) {
    for (auto& name : more) {
      if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(std::move(name));
    }
  };
  add(device_names());
  add(bridge_names());
  add(node_token_names());
  add(watcher_names());
  std::optional<SdkError> first;
  for (const auto& name : names) {
    // Every device gets its close, whatever an earlier one returned.
    auto closed = ports_.client->disconnect(name, nullptr);
    if (!closed) {
      if (!first) first = from_client_error(std::move(closed.error()));
    } else if (*closed) {
      cleanup_sdk_state(name, *closed);
    }
  }
  // What the registries still hold of connections the client let go; a
  // device connected meanwhile keeps all it has.
  for (const auto& [name, connection] : closed_connections(std::nullopt)) {
    cleanup_sdk_state(name, connection);
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// ------------------------------------------------------- takeover support

std::uint64_t SdkManager::user_disconnects(std::string_view name) const {
  std::lock_guard lock(reconnects_mutex_);
  auto it = disconnects_.find(name);
  return disconnect_alls_ + (it == disconnects_.end() ? 0 : it->second);
}

std::shared_ptr<manager::Reconnect> SdkManager::begin_reconnect(const std::string& name,
                                                                std::uint64_t seen) {
  std::lock_guard lock(reconnects_mutex_);
  auto it = disconnects_.find(name);
  if (disconnect_alls_ + (it == disconnects_.end() ? 0 : it->second) != seen) return nullptr;
  auto reconnect = std::make_shared<manager::Reconnect>(name);
  reconnects_.push_back(reconnect);
  return reconnect;
}

void SdkManager::end_reconnect(const std::shared_ptr<manager::Reconnect>& reconnect) {
  {
    std::lock_guard lock(reconnects_mutex_);
    std::erase(reconnects_, reconnect);
  }
  reconnects_cv_.notify_all();
}

void SdkManager::cancel_reconnects(std::optional<std::string_view> name) {
  std::unique_lock lock(reconnects_mutex_);
  if (name) {
    auto it = disconnects_.find(*name);
    if (it == disconnects_.end()) it = disconnects_.emplace(std::string(*name), 0).first;
    ++it->second;
  } else {
    ++disconnect_alls_;
  }
  auto ours = [&](const std::shared_ptr<manager::Reconnect>& r) {
    return !name || r->name == *name;
  };
  for (const auto& r : reconnects_) {
    if (ours(r)) r->cancelled.cancel();
  }
  // Its connect attempt ends within its own time-outs; what it registered
  // meanwhile the caller's disconnect then removes.
  reconnects_cv_.wait(lock,
                      [&] { return std::none_of(reconnects_.begin(), reconnects_.end(), ours); });
}

SdkResult<void> SdkManager::disconnect_for_reconnect(const manager::Reconnect& reconnect) {
  return close_and_forget(reconnect.name, nullptr);
}

SdkResult<Device> SdkManager::reconnect(const manager::Reconnect& reconnect,
                                        const std::string& sn) {
  const ConnectOptions options;
  client::set_zenoh_lease_ms(std::uint64_t{options.heartbeat_interval_ms} *
                             options.session_timeout_count);
  if (reconnect.cancelled.is_cancelled()) return std::unexpected(SdkError::DeviceNotFound{});
  // Never the cached record of the first connect: that may be the network
  // record of the bridge that just left, while the device answers directly.
  Reached reached = KIVO_TRY(
      reach_found(sn, scan_for_sn(sn, true), reconnect.name, options, reconnect.cancelled));
  if (auto* native = std::get_if<Device>(&reached)) return std::move(*native);
  ClientHandle client = std::get<ClientHandle>(std::move(reached));
  if (reconnect.cancelled.is_cancelled()) {
    (void)ports_.client->disconnect(reconnect.name, client.get());
    return std::unexpected(SdkError::DeviceNotFound{});
  }
  Device device = new_device(client, options.enable_bridge);
  post_connect(reconnect.name, device, client, options.enable_bridge);
  return device;
}

}  // namespace kivo::sdk
