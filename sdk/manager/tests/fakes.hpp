#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

#include "base/async.hpp"
#include "base/channel/broadcast.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "sdk/device/tests/table_row.hpp"
#include "sdk/manager/manager.hpp"
#include "sdk/manager/ports.hpp"
#include "sdk/manager/tests/manager_probe.hpp"

// Fakes of the manager's ports: scripted answers, counted calls.
namespace kivo::sdk::testing {

using namespace kivo::sdk::manager;

/// The backend of a fake connection: what the tests change after the
/// device was handed out lives here.
class FakeConnection final : public client::DeviceBackend {
 public:
  device::BackendKind kind_ = device::BackendKind::DeviceLink;
  base::Runtime* runtime_ = nullptr;
  /// A runtime that lives and dies with this connection, as a device's own.
  std::unique_ptr<base::Runtime> owned_runtime_;
  std::atomic<bool> connected_{true};
  /// Called with each path a stream is opened for.
  std::function<void(std::string_view)> on_subscribe;

  client::BackendKind kind() const override { return kind_; }
  client::Result<std::vector<std::uint8_t>> get(const client::ResourceRef&) override {
    return std::unexpected(client::ClientError::disconnected());
  }
  client::Result<void> set(const client::ResourceRef&, std::span<const std::uint8_t>) override {
    return std::unexpected(client::ClientError::disconnected());
  }
  client::Result<client::stream::DeviceStream> subscribe(
      const client::ResourceRef& resource) override {
    if (on_subscribe) on_subscribe(resource.path);
    return std::unexpected(client::ClientError::disconnected());
  }
  client::Result<void> disconnect() override { return {}; }
  bool is_connected() const override { return connected_.load(); }
  base::Runtime* runtime() const override { return runtime_; }
};

/// A connection as a fake connect makes it: tests shape its fields, then
/// `entry()` makes the device client's device of it, once. What changes
/// after that (connection state, runtime, stream opens) is its backend's.
class FakeClientDevice {
 public:
  std::string name_;
  std::string sn_;
  std::optional<std::uint16_t> device_type_ = 254;
  /// Reported with the device type; both are the device information.
  std::optional<std::string> protocol_ = "kivo-proto";
  bool direct_router_ = false;
  std::vector<TableRow> resources_;

  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
  device::BackendKind& backend_ = connection->kind_;
  base::Runtime*& runtime_ = connection->runtime_;
  std::unique_ptr<base::Runtime>& owned_runtime_ = connection->owned_runtime_;
  std::atomic<bool>& connected_ = connection->connected_;
  std::function<void(std::string_view)>& on_subscribe = connection->on_subscribe;

  /// The device client's device of this connection, made on the first call.
  const ClientHandle& entry() {
    if (!entry_) {
      std::optional<client::ClientDeviceInfo> info;
      if (device_type_) {
        info.emplace();
        info->device_type = *device_type_;
        info->protocol = protocol_.value_or("");
      }
      entry_ = std::make_shared<client::DeviceEntry>(name_, sn_, client::DiscoveredDevice{},
                                                     connection, catalogue_of(resources_),
                                                     std::move(info), direct_router_);
    }
    return entry_;
  }

 private:
  ClientHandle entry_;
};

inline std::shared_ptr<FakeClientDevice> fake_device(std::string name, std::string sn,
                                                     base::Runtime* rt) {
  auto d = std::make_shared<FakeClientDevice>();
  d->name_ = std::move(name);
  d->sn_ = std::move(sn);
  d->runtime_ = rt;
  return d;
}

/// The device manager: every connect hands out a fake device under the
/// requested name (or the scripted error); disconnect removes the name and
/// announces it as the real one does.
class FakeClient final : public ClientPort {
 public:
  explicit FakeClient(base::Runtime* rt) : rt_(rt) {}

  std::mutex mutex;
  std::map<std::string, int> calls;  ///< by operation name
  std::optional<client::ClientError> protocol_error, address_error, zenoh_error;
  std::map<std::string, client::ClientError> disconnect_errors;  ///< by device name
  std::vector<std::pair<std::string, std::shared_ptr<FakeClientDevice>>> held;
  std::vector<std::string> zenoh_addresses;  ///< address of each connect_zenoh
  std::string last_sn;                       ///< sn of the latest connect
  std::string last_address;                  ///< record address of the latest connect_protocol
  base::broadcast::Sender<ClientEvent> events = base::broadcast::channel<ClientEvent>(64).first;
  /// Events sent into each new receiver's channel before it is handed out.
  std::vector<ClientEvent> backlog;
  device::BackendKind zenoh_backend = device::BackendKind::Zenoh;
  /// Applied to every device a connect makes.
  std::function<void(FakeClientDevice&)> shape;
  /// Runs first in each network connect by serial number, given its stop;
  /// false fails the connect as stopped.
  std::function<bool(const std::optional<base::CancellationToken>&)> zenoh_by_sn_wait;
  /// Runs first in each disconnect, given its name.
  std::function<void(std::string_view)> on_disconnect;
  /// Runs last in each disconnect that took a device, the name free again.
  std::function<void(std::string_view)> after_disconnect;

  int count(const std::string& op) {
    std::lock_guard lock(mutex);
    return calls[op];
  }

  client::Result<ClientHandle> connect_protocol(std::string_view name, std::string_view sn,
                                                const ScanRecord& record,
                                                const ConnectOptions&) override {
    {
      std::lock_guard lock(mutex);
      last_address = record.address;
    }
    return made("connect_protocol", name, sn, protocol_error, device::BackendKind::DeviceLink);
  }
  client::Result<ClientHandle> connect_address(std::string_view address, const ConnectOptions&,
                                               std::string_view name) override {
    return made("connect_address", name, address, address_error, device::BackendKind::DeviceLink);
  }
  client::Result<ClientHandle> connect_zenoh(std::string_view name, std::string_view sn,
                                             std::optional<std::string_view> address,
                                             const ConnectOptions&) override {
    {
      std::lock_guard lock(mutex);
      zenoh_addresses.emplace_back(address.value_or(""));
    }
    return made("connect_zenoh", name, sn, zenoh_error, zenoh_backend);
  }
  client::Result<ClientHandle> connect_zenoh_by_sn(
      std::string_view name, std::string_view sn,
      const std::optional<base::CancellationToken>& stop) override {
    if (zenoh_by_sn_wait && !zenoh_by_sn_wait(stop)) {
      return made("connect_zenoh_by_sn", name, sn, client::ClientError::disconnected(),
                  zenoh_backend);
    }
    return made("connect_zenoh_by_sn", name, sn, zenoh_error, zenoh_backend);
  }
  client::Result<ClientHandle> disconnect(std::string_view name,
                                          const client::DeviceEntry* only) override {
    if (on_disconnect) on_disconnect(name);
    std::shared_ptr<FakeClientDevice> device;
    {
      std::lock_guard lock(mutex);
      ++calls["disconnect"];
      auto it = std::find_if(held.begin(), held.end(), [&](auto& p) { return p.first == name; });
      if (it == held.end() || (only && it->second->entry().get() != only)) return nullptr;
      device = it->second;
      held.erase(it);
      device->connected_ = false;
      if (auto e = disconnect_errors.find(std::string(name)); e != disconnect_errors.end()) {
        return std::unexpected(e->second);
      }
      (void)events.send(ClientEvent{ClientEvent::Kind::Disconnected,
                                    client::DisconnectReason::UserInitiated, std::string(name),
                                    device->sn_});
    }
    if (after_disconnect) after_disconnect(name);
    return device->entry();
  }
  ClientHandle device(std::string_view name) const override {
    std::lock_guard lock(const_cast<std::mutex&>(mutex));
    for (const auto& [n, d] : held) {
      if (n == name) return d->entry();
    }
    return nullptr;
  }
  /// Connected ones only, as the device client lists them.
  std::vector<std::pair<std::string, ClientHandle>> devices() const override {
    std::lock_guard lock(const_cast<std::mutex&>(mutex));
    std::vector<std::pair<std::string, ClientHandle>> out;
    for (const auto& [name, d] : held) {
      if (d->connected_) out.emplace_back(name, d->entry());
    }
    return out;
  }
  std::vector<std::string> names() const override {
    std::lock_guard lock(const_cast<std::mutex&>(mutex));
    std::vector<std::string> out;
    for (const auto& [name, d] : held) out.push_back(name);
    return out;
  }
  std::unique_ptr<EventReceiver> subscribe_events() override {
    auto rx = events.subscribe();
    for (const auto& e : backlog) (void)events.send(e);
    return std::make_unique<Counted>(this, std::move(rx));
  }

  /// Waits until an event receiver was first read; the runtime it was read on.
  base::Runtime* wait_first_read() {
    std::unique_lock lock(mutex);
    released_cv.wait_for(lock, std::chrono::seconds(10), [&] { return read_on.has_value(); });
    return read_on.value_or(nullptr);
  }

  /// Waits until `n` event receivers were dropped, i.e. their tasks ended.
  bool wait_receivers_released(int n) {
    std::unique_lock lock(mutex);
    return released_cv.wait_for(lock, std::chrono::seconds(10), [&] { return released >= n; });
  }

  std::shared_ptr<FakeClientDevice> find(const std::string& name) {
    std::lock_guard lock(mutex);
    for (auto& [n, d] : held) {
      if (n == name) return d;
    }
    return nullptr;
  }

  /// The client loses the device by itself.
  void lose(const std::string& name, client::DisconnectReason reason) {
    auto device = find(name);
    device->connected_ = false;
    (void)events.send(ClientEvent{ClientEvent::Kind::Disconnected, reason, name, device->sn_});
  }

  /// The client forgets the device without telling anyone.
  void forget(const std::string& name) {
    std::lock_guard lock(mutex);
    std::erase_if(held, [&](const auto& p) { return p.first == name; });
  }

  std::shared_ptr<FakeClientDevice> add(const std::string& name, const std::string& sn) {
    auto d = fake_device(name, sn, rt_);
    std::lock_guard lock(mutex);
    held.emplace_back(name, d);
    return d;
  }

 private:
  class Counted final : public EventReceiver {
   public:
    Counted(FakeClient* owner, base::broadcast::Receiver<ClientEvent> rx)
        : owner_(owner), inner_(std::move(rx)) {}
    ~Counted() override {
      std::lock_guard lock(owner_->mutex);
      ++owner_->released;
      owner_->released_cv.notify_all();
    }
    asio::awaitable<std::expected<ClientEvent, base::ChannelError>> recv() override {
      {
        std::lock_guard lock(owner_->mutex);
        if (!owner_->read_on) owner_->read_on = base::Runtime::current();
        owner_->released_cv.notify_all();
      }
      return inner_.recv();
    }

   private:
    FakeClient* owner_;
    BroadcastEvents inner_;
  };

  int released = 0;
  std::optional<base::Runtime*> read_on;  ///< runtime of the first read
  std::condition_variable released_cv;

  client::Result<ClientHandle> made(const char* op, std::string_view name, std::string_view sn,
                                    const std::optional<client::ClientError>& error,
                                    device::BackendKind backend) {
    std::lock_guard lock(mutex);
    ++calls[op];
    last_sn = sn;
    if (error) return std::unexpected(*error);
    auto d = fake_device(std::string(name), std::string(sn), rt_);
    d->backend_ = backend;
    if (shape) shape(*d);
    // A name whose device is gone is given to the new one, as the device client does.
    auto gone = std::find_if(held.begin(), held.end(),
                             [&](auto& p) { return p.first == name && !p.second->connected_; });
    if (gone != held.end()) {
      gone->second = d;
    } else {
      held.emplace_back(std::string(name), d);
    }
    return d->entry();
  }
  base::Runtime* rt_;
};

class FakeDiscovery final : public DiscoverySource {
 public:
  std::vector<ScanRecord> records;
  std::atomic<int> scans{0};
  std::vector<ScanRecord> scan() override {
    ++scans;
    return records;
  }
};

class FakeNative final : public NativeHands {
 public:
  SdkResult<std::vector<DiscoveredDevice>> listing = std::vector<DiscoveredDevice>{};
  std::atomic<int> scans{0};
  std::atomic<int> connects{0};
  std::optional<std::string> last_sn;
  SdkResult<std::vector<DiscoveredDevice>> scan() override {
    ++scans;
    return listing;
  }
  SdkResult<Device> connect(SdkManager&, const NativeTarget& target, std::string_view,
                            const ConnectOptions&) override {
    ++connects;
    last_sn = target.sn;
    return std::unexpected(SdkError::Unsupported{"fake native hand"});
  }
};

/// A native hand as the listing reports it.
inline DiscoveredDevice native_hand(const std::string& sn) {
  return DiscoveredDevice{sn,
                          "",
                          std::string(kUsbSnPrefix) + sn,
                          "usb:bus=001 addr=002",
                          std::nullopt,
                          std::nullopt,
                          3,
                          TransportType::Usb};
}

class FakeNetwork final : public NetworkPort {
 public:
  enum class Bridge { Obeys, Ignores, Fails };
  std::vector<DiscoveredDevice> found;
  bool scan_throws = false;
  std::optional<std::uint32_t> token_priority;  ///< none: no token declared
  Bridge bridge = Bridge::Obeys;
  std::atomic<int> bridges{0}, node_tokens{0}, bridge_watchers{0}, disconnect_watchers{0};
  std::mutex mutex;
  std::vector<base::TaskHandle> tasks;  ///< every task started, for the tests to look at
  /// False: `tasks` stays empty, as handles must not outlive their runtime.
  bool keep_handles = true;
  std::atomic<int> watchers_ended{0};

  std::vector<DiscoveredDevice> scan() override {
    if (scan_throws) throw std::runtime_error("network scan failed");
    return found;
  }
  base::TaskHandle spawn_node_token(base::Runtime& rt, base::oneshot::Sender<NodeTokenReply> reply,
                                    std::string) override {
    ++node_tokens;
    if (!token_priority) return {};
    (void)reply.send(NodeTokenReply{true, *token_priority});
    return keep(rt.spawn(park()));
  }
  base::TaskHandle spawn_bridge(base::Runtime& rt, std::string, ClientHandle,
                                base::oneshot::Receiver<BridgeShutdown> shutdown) override {
    ++bridges;
    switch (bridge) {
      case Bridge::Obeys:
        return keep(rt.spawn(obey(std::move(shutdown))));
      case Bridge::Ignores:
        return keep(rt.spawn(ignore(std::move(shutdown))));
      case Bridge::Fails:
        return keep(rt.spawn(fail()));
    }
    return {};
  }
  base::TaskHandle spawn_bridge_watcher(base::Runtime& rt, std::weak_ptr<SdkManager>, std::string,
                                        std::string, std::chrono::milliseconds,
                                        std::uint32_t) override {
    ++bridge_watchers;
    return keep(rt.spawn(watch(&watchers_ended)));
  }
  base::TaskHandle spawn_disconnect_only_watcher(base::Runtime& rt, std::weak_ptr<SdkManager>,
                                                 std::string, std::string) override {
    ++disconnect_watchers;
    return keep(rt.spawn(watch(&watchers_ended)));
  }

 private:
  base::TaskHandle keep(base::TaskHandle t) {
    std::lock_guard lock(mutex);
    if (keep_handles) tasks.push_back(t);
    return t;
  }
  static asio::awaitable<void> watch(std::atomic<int>* ended) {
    struct Count {
      std::atomic<int>* n;
      ~Count() { ++*n; }
    } count{ended};
    co_await park();
  }
  static asio::awaitable<void> park() {
    for (;;) co_await base::sleep_for(std::chrono::hours(1));
  }
  static asio::awaitable<void> obey(base::oneshot::Receiver<BridgeShutdown> rx) {
    (void)co_await rx.recv();
  }
  static asio::awaitable<void> ignore(base::oneshot::Receiver<BridgeShutdown> rx) {
    (void)co_await rx.recv();
    for (;;) co_await base::sleep_for(std::chrono::hours(1));
  }
  static asio::awaitable<void> fail() {
    throw std::runtime_error("bridge failed");
    co_return;
  }
};

/// The hub's registry: what is registered, under which serial number.
class FakeHub final : public HubPort {
 public:
  struct Entry {
    std::uint8_t kind = 0;
    std::shared_ptr<SdkParamStore> store;
    ClientHandle client;
  };
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Entry> entries;
  std::vector<std::string> unregistered;
  std::map<std::string, std::vector<hub::TopicInfo>> topics_by_sn;

  void register_client(const std::string& sn, std::uint8_t kind,
                       std::shared_ptr<SdkParamStore> store, ClientHandle client) override {
    std::lock_guard lock(mutex);
    entries[sn] = Entry{kind, std::move(store), std::move(client)};
  }
  void unregister_device(const std::string& sn, const client::DeviceEntry* only) override {
    std::lock_guard lock(mutex);
    auto it = entries.find(sn);
    if (only && (it == entries.end() || it->second.client.get() != only)) return;
    entries.erase(sn);
    unregistered.push_back(sn);
    changed.notify_all();
  }
  std::vector<hub::TopicInfo> available_virtual_topics(const Device& d) override {
    std::lock_guard lock(mutex);
    return topics_by_sn[d.sn()];
  }

  bool has(const std::string& sn) const {
    std::lock_guard lock(mutex);
    return entries.contains(sn);
  }
  /// Waits until `sn` was unregistered (a test failure after 10 s).
  bool wait_unregistered(const std::string& sn) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(unregistered.begin(), unregistered.end(), sn) != unregistered.end();
    });
  }
};

using kivo::testing::TempHome;

/// A manager over fresh fakes and a runtime of its own, in a temporary HOME.
struct Rig {
  TempHome home;
  std::unique_ptr<base::Runtime> rt = base::Runtime::multi_thread("mgr-test", 2);
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>(rt.get());
  std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>();
  std::shared_ptr<FakeNative> native = std::make_shared<FakeNative>();
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  std::shared_ptr<SdkManager> manager =
      SdkManager::create(ManagerPorts{client, discovery, native, network, hub, nullptr});

  ManagerProbe probe() const { return ManagerProbe(*manager); }

  ~Rig() {
    manager.reset();
    rt->shutdown();
  }
};

inline ScanRecord udp_record(std::string sn, std::string address = "127.0.0.1:50000") {
  return ScanRecord{std::move(address), std::move(sn), std::nullopt, TransportType::Udp,
                    core::frame::DeviceKind::Unknown};
}

}  // namespace kivo::sdk::testing
