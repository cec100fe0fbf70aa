/*
 * Supplies the default implementations behind the manager's ports, and the factories that hand
 * them out as shared interface pointers. Most are thin adapters that pass calls on to the client's
 * discovery, the subscription hub or the device log. The network port comes in two forms: an idle
 * one that finds nothing, and a real one derived from it that spawns token, bridge and watcher
 * tasks on the caller's runtime. A bridge task in either form runs until its shutdown receiver
 * completes.
 */
#include "sdk/manager/ports.hpp"

#include "base/async.hpp"
#include "client/discovery/discovery.hpp"
#include "client/manager/device_manager.hpp"
#include "client/zenoh/bridge.hpp"
#include "sdk/manager/takeover.hpp"

namespace kivo::sdk::manager {
namespace {

// The receiver is taken by value so that it lives in the coroutine frame while the task waits. The
// result is discarded because a sent message and a dropped sender both mean the same here: stop.
asio::awaitable<void> await_shutdown(base::oneshot::Receiver<BridgeShutdown> shutdown) {
  (void)co_await shutdown.recv();
}

// Token and watcher spawners return an empty handle and start no task. The bridge is the
// exception, as its caller holds a shutdown sender and gets a real task that ends by it.
class NoNetwork : public NetworkPort {
 public:
  std::vector<DiscoveredDevice> scan() override { return {}; }
  base::TaskHandle spawn_node_token(base::Runtime&, base::oneshot::Sender<NodeTokenReply>,
                                    std::string) override {
    // The dropped sender tells the waiter at once that no token exists.
    return {};
  }
  base::TaskHandle spawn_bridge(base::Runtime& rt, std::string, ClientHandle,
                                base::oneshot::Receiver<BridgeShutdown> shutdown) override {
    return rt.spawn(await_shutdown(std::move(shutdown)));
  }
  base::TaskHandle spawn_bridge_watcher(base::Runtime&, std::weak_ptr<SdkManager>, std::string,
                                        std::string, std::chrono::milliseconds,
                                        std::uint32_t) override {
    return {};
  }
  base::TaskHandle spawn_disconnect_only_watcher(base::Runtime&, std::weak_ptr<SdkManager>,
                                                 std::string, std::string) override {
    return {};
  }
};

/// The device client's network scan, bridge, node tokens and bridge watchers.
class ClientNetwork final : public NoNetwork {
 public:
  // The options are held as one shared const object, so the token and watcher tasks started from
  // this port all work from the same timing, which cannot change after construction.
  explicit ClientNetwork(TakeoverOptions options)
      : options_(std::make_shared<const TakeoverOptions>(std::move(options))) {}

  base::TaskHandle spawn_node_token(base::Runtime& rt, base::oneshot::Sender<NodeTokenReply> reply,
                                    std::string sanitized_sn) override {
    return rt.spawn(node_token_task(options_, std::move(reply), std::move(sanitized_sn)));
  }
  base::TaskHandle spawn_bridge_watcher(base::Runtime& rt, std::weak_ptr<SdkManager> manager,
                                        std::string name, std::string sn,
                                        std::chrono::milliseconds base_delay,
                                        std::uint32_t priority) override {
    auto device = watched_device(std::move(manager), std::move(name), std::move(sn), options_);
    // The task takes the delay as a plain count of milliseconds, so the unit is no longer carried
    // by the type from here on.
    return rt.spawn(bridge_watcher_task(std::move(device),
                                        static_cast<std::uint64_t>(base_delay.count()), priority));
  }
  base::TaskHandle spawn_disconnect_only_watcher(base::Runtime& rt,
                                                 std::weak_ptr<SdkManager> manager,
                                                 std::string name, std::string sn) override {
    return rt.spawn(disconnect_only_watcher_task(
        watched_device(std::move(manager), std::move(name), std::move(sn), options_)));
  }
  std::vector<DiscoveredDevice> scan() override {
    std::vector<DiscoveredDevice> out;
    for (auto& found : client::DeviceManager::scan_network()) {
      DiscoveredDevice d;
      // A device that announces no serial number is still listed, with an empty one.
      d.sn = found.sn.value_or("");
      d.address = std::move(found.address);
      d.transport_type = TransportType::Zenoh;
      out.push_back(std::move(d));
    }
    return out;
  }

  base::TaskHandle spawn_bridge(base::Runtime& rt, std::string name, ClientHandle client,
                                base::oneshot::Receiver<BridgeShutdown> shutdown) override {
    // A client that is not bridged gets the base class's idle task. The caller then has a handle
    // that ends on shutdown in both cases and needs no branch of its own.
    if (!client->bridged()) {
      return NoNetwork::spawn_bridge(rt, std::move(name), client, std::move(shutdown));
    }
    // The shutdown wait is passed in as an awaitable, so the bridge needs to know nothing about
    // the channel behind it.
    return rt.spawn(client::run_bridge(std::move(name), std::move(client),
                                       await_shutdown(std::move(shutdown))));
  }

 private:
  std::shared_ptr<const TakeoverOptions> options_;
};

class ClientDiscovery final : public DiscoverySource {
 public:
  std::vector<ScanRecord> scan() override { return client::discovery::scan(); }
};

class GlobalHub final : public HubPort {
 public:
  void register_client(const std::string& sn, std::uint8_t kind,
                       std::shared_ptr<SdkParamStore> store, ClientHandle client) override {
    hub()->register_client(sn, kind, std::move(store), std::move(client));
  }
  // `only` goes to the hub unchanged. It lets a late cleanup of an old connection leave alone the
  // entry of a newer one under the same serial number.
  void unregister_device(const std::string& sn, const client::DeviceEntry* only) override {
    hub()->unregister_device(sn, only);
  }
  std::vector<hub::TopicInfo> available_virtual_topics(const Device& device) override {
    // The client handle is dereferenced without a test, so `device` must hold one.
    return hub()->available_virtual_topics(device.sn(), *device.client());
  }

 private:
  // The global hub is looked up on each call and not stored, so this adapter has no state and does
  // not extend the hub's lifetime between calls.
  static std::shared_ptr<hub::SubscriptionHub> hub() { return hub::SubscriptionHub::global(); }
};

class DeviceLogCapture final : public DeviceLogPort {
 public:
  void start(const Device& device, const client::DeviceEntry& client) override {
    device.start_device_log(log::log_facts(client));
  }
};

}  // namespace

// Default for a client port that does not override it: registration is refused as unsupported. The
// backend was passed by value, so this call's share of it is released on return.
client::Result<ClientHandle> ClientPort::register_backend(std::string_view, std::string_view,
                                                          const ScanRecord&,
                                                          std::shared_ptr<client::DeviceBackend>,
                                                          client::Capability) {
  return std::unexpected(client::ClientError::unsupported("register a device library's device"));
}

// This is no coroutine itself. It returns the receiver's own awaitable, so events and channel
// errors reach the caller unchanged.
asio::awaitable<std::expected<ClientEvent, base::ChannelError>> BroadcastEvents::recv() {
  return rx_.recv();
}

std::shared_ptr<NetworkPort> no_network() { return std::make_shared<NoNetwork>(); }
// The header only forward-declares TakeoverOptions, so the default options are built here, where
// the type is complete.
std::shared_ptr<NetworkPort> client_network() { return client_network(TakeoverOptions{}); }
std::shared_ptr<NetworkPort> client_network(TakeoverOptions options) {
  return std::make_shared<ClientNetwork>(std::move(options));
}
std::shared_ptr<DiscoverySource> client_discovery() { return std::make_shared<ClientDiscovery>(); }
std::shared_ptr<HubPort> global_hub() { return std::make_shared<GlobalHub>(); }
std::shared_ptr<DeviceLogPort> device_log_capture() { return std::make_shared<DeviceLogCapture>(); }

}  // namespace kivo::sdk::manager
