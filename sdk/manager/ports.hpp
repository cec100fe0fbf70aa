#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/awaitable.hpp"
#include "base/cancel.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/error.hpp"
#include "base/channel/oneshot.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "client/backend.hpp"
#include "client/device/capability.hpp"
#include "client/device/options.hpp"
#include "client/error.hpp"
#include "sdk/device/device.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/log/device_log_task.hpp"
#include "sdk/manager/options.hpp"
#include "sdk/manager/records.hpp"
#include "sdk/params/param_store.hpp"

namespace kivo::sdk {
class SdkManager;
}  // namespace kivo::sdk

// What the SDK manager uses of the layers around it, as small interfaces:
// the device client, discovery, the native hands, the network and the hub.
// The manager takes them at construction, so tests hand in fakes.
namespace kivo::sdk::manager {

/// The device client's device, as the SDK handle, the hub and the manager
/// hold it.
using ClientHandle = std::shared_ptr<client::DeviceEntry>;

/// An event of the device client's broadcast.
struct ClientEvent {
  enum class Kind : std::uint8_t { Connected, Disconnected };
  Kind kind = Kind::Disconnected;
  client::DisconnectReason reason = client::DisconnectReason::UserInitiated;  ///< Disconnected only
  std::string name;
  std::string sn;
};

/// A receiver of the device client's events.
class EventReceiver {
 public:
  virtual ~EventReceiver() = default;
  /// Next event; Lagged(n) after falling behind, Closed once the client is gone.
  virtual base::Awaitable<std::expected<ClientEvent, base::ChannelError>> recv() = 0;
};

/// An `EventReceiver` over a broadcast receiver.
class BroadcastEvents final : public EventReceiver {
 public:
  explicit BroadcastEvents(base::broadcast::Receiver<ClientEvent> rx) : rx_(std::move(rx)) {}
  base::Awaitable<std::expected<ClientEvent, base::ChannelError>> recv() override;

 private:
  base::broadcast::Receiver<ClientEvent> rx_;
};

/// The device client's manager: connects, disconnect, registry and events.
class ClientPort {
 public:
  virtual ~ClientPort() = default;
  /// DISCOVER, HELLO and capabilities over the record's transport; a
  /// network record is connected over the network.
  [[nodiscard]] virtual client::Result<ClientHandle> connect_protocol(
      std::string_view name, std::string_view sn, const ScanRecord& record,
      const ConnectOptions& options) = 0;
  /// Probes an IP address with port and connects it directly.
  [[nodiscard]] virtual client::Result<ClientHandle> connect_address(std::string_view address,
                                                                     const ConnectOptions& options,
                                                                     std::string_view name) = 0;
  /// Reaches a device over the network; `address` set for a router endpoint.
  [[nodiscard]] virtual client::Result<ClientHandle> connect_zenoh(
      std::string_view name, std::string_view sn, std::optional<std::string_view> address,
      const ConnectOptions& options) = 0;
  /// Reaches a device over the network by its key; a cancelled `stop` ends
  /// the connect at its pending query or retry pause.
  [[nodiscard]] virtual client::Result<ClientHandle> connect_zenoh_by_sn(
      std::string_view name, std::string_view sanitized_sn,
      const std::optional<base::CancellationToken>& stop) = 0;
  /// Registers a device that a device library serves, with the catalogue
  /// its connect built. A name whose device is still connected is refused.
  [[nodiscard]] virtual client::Result<ClientHandle> register_backend(
      std::string_view name, std::string_view sn, const ScanRecord& target,
      std::shared_ptr<client::DeviceBackend> backend, client::Capability capability);
  /// Removes the name and closes its session; the connection it removed,
  /// none for an unknown name or one that no longer holds `only` when given.
  [[nodiscard]] virtual client::Result<ClientHandle> disconnect(
      std::string_view name, const client::DeviceEntry* only) = 0;
  /// The device the client holds under `name`, connected or not; none for
  /// an unknown name.
  virtual ClientHandle device(std::string_view name) const = 0;
  /// Every connected (name, device) the client holds, in its registry order.
  virtual std::vector<std::pair<std::string, ClientHandle>> devices() const = 0;
  /// Every name the client holds a device under, connected or not.
  virtual std::vector<std::string> names() const = 0;
  virtual std::unique_ptr<EventReceiver> subscribe_events() = 0;
};

/// The device client's scan of serial ports and the UDP broadcast.
class DiscoverySource {
 public:
  virtual ~DiscoverySource() = default;
  virtual std::vector<ScanRecord> scan() = 0;
};

/// First hands through the native device library.
class NativeHands {
 public:
  virtual ~NativeHands() = default;
  /// Lists the hands on the bus (transport Usb, "usb:0483:2000:<sn>").
  [[nodiscard]] virtual SdkResult<std::vector<DiscoveredDevice>> scan() = 0;
  /// Opens a hand and registers it with `manager`; the result is connect's.
  [[nodiscard]] virtual SdkResult<Device> connect(SdkManager& manager, const NativeTarget& target,
                                                  std::string_view name,
                                                  const ConnectOptions& options) = 0;
};

/// What a node-token task reports once: whether it declared its token, and
/// its rank among the nodes of the device.
struct NodeTokenReply {
  bool declared = false;
  std::uint32_t priority = 0;
};

/// An empty shutdown message.
using BridgeShutdown = std::monostate;

/// The network side: the network scan and the per-device tasks. Spawners
/// start their task on `rt` and hand back its handle.
class NetworkPort {
 public:
  virtual ~NetworkPort() = default;
  /// Devices announcing themselves on the network. Runs on a thread of its
  /// own; an exception counts as a crash of that thread.
  virtual std::vector<DiscoveredDevice> scan() = 0;
  /// Declares the node token of the device key and reports into `reply`.
  virtual base::TaskHandle spawn_node_token(base::Runtime& rt,
                                            base::oneshot::Sender<NodeTokenReply> reply,
                                            std::string sanitized_sn) = 0;
  /// Republishes the device on the network until `shutdown` fires or its
  /// sender is dropped.
  virtual base::TaskHandle spawn_bridge(base::Runtime& rt, std::string name, ClientHandle client,
                                        base::oneshot::Receiver<BridgeShutdown> shutdown) = 0;
  /// Follows the device's bridge; its loss starts a takeover through
  /// `manager` (never the process-wide one, so tests keep their own).
  virtual base::TaskHandle spawn_bridge_watcher(base::Runtime& rt,
                                                std::weak_ptr<SdkManager> manager,
                                                std::string name, std::string sn,
                                                std::chrono::milliseconds base_delay,
                                                std::uint32_t priority) = 0;
  /// Follows the device's bridge; its loss disconnects the device through
  /// `manager` unless the bridge is back after a grace period.
  virtual base::TaskHandle spawn_disconnect_only_watcher(base::Runtime& rt,
                                                         std::weak_ptr<SdkManager> manager,
                                                         std::string name, std::string sn) = 0;
};

/// The subscription hub's device registry, keyed by serial number.
class HubPort {
 public:
  virtual ~HubPort() = default;
  /// Registers the connected device under `sn`, replacing what was there.
  virtual void register_client(const std::string& sn, std::uint8_t kind,
                               std::shared_ptr<SdkParamStore> store, ClientHandle client) = 0;
  /// Drops the entry and ends the device's subscriptions; with `only`, only
  /// while the entry is that connection's.
  virtual void unregister_device(const std::string& sn, const client::DeviceEntry* only) = 0;
  /// Real topics, then the virtual ones the device kind offers.
  virtual std::vector<hub::TopicInfo> available_virtual_topics(const Device& device) = 0;
};

/// Starts a device's log capture when it offers a "log" stream.
class DeviceLogPort {
 public:
  virtual ~DeviceLogPort() = default;
  /// `device` was just built on `client`; must not block.
  virtual void start(const Device& device, const client::DeviceEntry& client) = 0;
};

/// The process-wide subscription hub.
std::shared_ptr<HubPort> global_hub();

/// Everything the manager is built from; empty members take the defaults.
struct ManagerPorts {
  std::shared_ptr<ClientPort> client;
  std::shared_ptr<DiscoverySource> discovery;
  std::shared_ptr<NativeHands> native;
  std::shared_ptr<NetworkPort> network;
  std::shared_ptr<HubPort> hub;
  std::shared_ptr<DeviceLogPort> device_log;
};

/// The first hands of the device library on USB (scan_cpp_native,
/// connect_cpp_native).
std::shared_ptr<NativeHands> cpp_native_hands();
/// Default until the network layer is wired in: a network that finds nothing
/// and whose tasks start nothing (a bridge only waits for its shutdown).
std::shared_ptr<NetworkPort> no_network();
struct TakeoverOptions;
/// The device client's network: its scan, device bridge, node tokens and
/// bridge watchers.
std::shared_ptr<NetworkPort> client_network();
/// `client_network` with other takeover timing (tests).
std::shared_ptr<NetworkPort> client_network(TakeoverOptions options);
/// The device client's discovery of serial ports and the UDP broadcast.
std::shared_ptr<DiscoverySource> client_discovery();
/// `Device::start_device_log` with the client's device information and on
/// its runtime.
std::shared_ptr<DeviceLogPort> device_log_capture();

}  // namespace kivo::sdk::manager
