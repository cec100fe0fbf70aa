#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel/oneshot.hpp"
#include "base/task.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/manager/options.hpp"
#include "sdk/manager/ports.hpp"
#include "sdk/manager/records.hpp"
#include "sdk/user/user_operations.hpp"

namespace kivo::sdk {

/// The SDK's manager of connected devices: connect, scan, the registries of
/// the devices and their background tasks, and disconnect. `instance()` is
/// the process-wide one; tests build their own with fake ports. Every member
/// may be called from any thread; no registry lock is held while it calls
/// out or waits.
namespace testing {
class ManagerProbe;
}
namespace manager {
struct Reconnect;
}

/// The SDK's manager of connected devices: connect, scan, the registries of
/// the devices and their background tasks, and disconnect. `instance()` is
/// the process-wide one; tests build their own with fake ports. Every member
/// may be called from any thread; no registry lock is held while it calls
/// out or waits.
class SdkManager : public ConnectedParamStores, public std::enable_shared_from_this<SdkManager> {
 public:
  static std::shared_ptr<SdkManager> create(manager::ManagerPorts ports);
  /// The process-wide manager, built on first use and kept until exit.
  static SdkManager& instance();

  /// Connects a device and registers it under `name`; blocks until it is
  /// connected or every attempt failed.
  [[nodiscard]] SdkResult<Device> connect(ConnectTarget target, std::string name,
                                          std::optional<ConnectOptions> options = std::nullopt);

  /// Connects one discovered device by protocol alone (no options, no
  /// post-connect tasks) and registers it under `name`, replacing any entry
  /// of that name. The identity sent is the record's serial number, else its
  /// address.
  [[nodiscard]] SdkResult<Device> connect_discovered(std::string name, const ScanRecord& record);

  /// Every reachable device: discovery, then the network, then native
  /// hands. Replaces the scan cache.
  [[nodiscard]] SdkResult<std::vector<DiscoveredDevice>> scan();

  /// The connected devices as the device client sees them; the device
  /// registry follows: devices the client lost are cleaned up, devices it
  /// holds without a handle get one.
  std::vector<std::pair<std::string, Device>> connected_devices();

  /// Global topics of every connected device, each path once, the first
  /// device's entry.
  std::vector<hub::TopicInfo> global_topics();

  /// Stores of the connected devices (for the user operations).
  std::vector<std::shared_ptr<SdkParamStore>> param_stores() const override;

  /// A copy of the device registered under `name`.
  std::optional<Device> device(std::string_view name) const;

  /// A new receiver of the device client's connect and disconnect events.
  std::unique_ptr<manager::EventReceiver> subscribe_events();

  /// Registers a device that a device library serves (a native connect's
  /// last steps): under `name` with the device client, then its handle in
  /// the registry, replacing a previous entry of the name. No post-connect
  /// task starts. A refused name gives the client's error; `backend` is
  /// released then.
  [[nodiscard]] SdkResult<Device> register_backend(const std::string& name, const std::string& sn,
                                                   const ScanRecord& target,
                                                   std::shared_ptr<client::DeviceBackend> backend,
                                                   client::Capability capability,
                                                   bool enable_bridge);

  /// Closes the device's session and removes every trace of it; the
  /// SDK-side clean-up runs whatever the client returns, and takes only
  /// what belongs to the connection closed. A takeover or grace check of the
  /// name in flight is cancelled and awaited first, and none of the name's
  /// current watchers acts again: the device stays disconnected and its
  /// name free. Called on a single-thread runtime's thread (a subscription
  /// callback's), it runs whole on a thread that may wait, while the caller
  /// waits.
  [[nodiscard]] SdkResult<void> disconnect(std::string_view name);
  /// `disconnect` of the connection a handle belongs to, its log state reset
  /// first, while the client holds that connection under the handle's name.
  /// Once it does not (the connection closed, the name free or given to a
  /// newer connection), nothing under the name is touched: only what the
  /// registries still hold of the handle's own connection is cleaned up.
  [[nodiscard]] SdkResult<void> disconnect_device(const Device& device);
  /// Disconnects every device, connected or lost, that the client or any
  /// registry holds, and empties the registries and the hub of them; every
  /// name and step runs, the first client error is returned. A device
  /// connected meanwhile keeps what it has. Takeovers and grace checks are
  /// cancelled and awaited first, as by `disconnect`; on a single-thread
  /// runtime's thread it runs as `disconnect` does.
  [[nodiscard]] SdkResult<void> disconnect_all();

  // --- For the takeover and grace threads (takeover.cpp) ----------------------

  /// How many times the user disconnected `name` (or all devices) so far.
  std::uint64_t user_disconnects(std::string_view name) const;
  /// Registers a reconnect of `name` by a watcher that started when the
  /// user had disconnected it `seen` times; none once the user disconnected
  /// it since.
  std::shared_ptr<manager::Reconnect> begin_reconnect(const std::string& name, std::uint64_t seen);
  void end_reconnect(const std::shared_ptr<manager::Reconnect>& reconnect);
  /// The reconnect's disconnect of the old connection: `disconnect` without
  /// cancelling the reconnect itself.
  [[nodiscard]] SdkResult<void> disconnect_for_reconnect(const manager::Reconnect& reconnect);
  /// The takeover's connect by serial number with default options: a direct
  /// device that a fresh discovery finds (never a network record of the
  /// bridge that just left), else over the network. Registers nothing once
  /// the reconnect is cancelled.
  [[nodiscard]] SdkResult<Device> reconnect(const manager::Reconnect& reconnect,
                                            const std::string& sn);

  SdkManager(const SdkManager&) = delete;
  SdkManager& operator=(const SdkManager&) = delete;
  ~SdkManager() override;

 private:
  friend class testing::ManagerProbe;

  /// How long `shutdown_bridge` waits for a bridge task.
  static constexpr std::chrono::milliseconds kBridgeWait{2000};
  /// How long `start_node_token` waits for the token.
  static constexpr std::chrono::milliseconds kNodeTokenWait{5000};

  explicit SdkManager(manager::ManagerPorts ports);

  // Every registry entry holds the connection it belongs to as `connection`:
  // the cleanup takes an entry only while it is that connection's, and the
  // entry keeps the connection (and the runtime its task may run on) alive.

  /// A `device_registry` entry: the handle and the connection it was built on.
  struct Registered {
    Device device;
    manager::ClientHandle connection;
  };
  struct DeviceBridge {
    manager::ClientHandle connection;
    base::TaskHandle task;
    base::oneshot::Sender<manager::BridgeShutdown> shutdown_tx;
  };
  /// A device task and its connection: a task handle must not outlive its
  /// runtime.
  struct DeviceTask {
    manager::ClientHandle connection;
    base::TaskHandle task;
  };
  struct NodeToken : DeviceTask {
    std::uint32_t priority = 0;
  };
  /// What the target resolved to: a client connection, or a finished native connect.
  using Reached = std::variant<manager::ClientHandle, Device>;

  [[nodiscard]] SdkResult<Reached> reach(const ConnectTarget& target, const std::string& name,
                                         const ConnectOptions& options);
  [[nodiscard]] SdkResult<Reached> reach_sn(const std::string& sn, const std::string& name,
                                            const ConnectOptions& options);
  /// Discovery and native scan afresh, replacing the cache: the first
  /// record of `sn` (`direct_only`: of its network key, and not a network
  /// record).
  std::optional<ScanRecord> scan_for_sn(const std::string& sn, bool direct_only);
  /// The rest of a connect by serial number once its record is looked for;
  /// `stop` ends its network connect early.
  [[nodiscard]] SdkResult<Reached> reach_found(
      const std::string& sn, const std::optional<ScanRecord>& found, const std::string& name,
      const ConnectOptions& options, const std::optional<base::CancellationToken>& stop);
  /// The client's refusal when `name` is held by a connected device.
  std::optional<SdkError> name_in_use(std::string_view name) const;
  /// Cancels the reconnects of `name` (all names: none) and waits for their
  /// end; counts a user disconnect of it.
  void cancel_reconnects(std::optional<std::string_view> name);
  [[nodiscard]] SdkResult<Reached> reach_address(const std::string& address,
                                                 const std::string& name,
                                                 const ConnectOptions& options);
  [[nodiscard]] SdkResult<Reached> reach_side(Handedness side, const std::string& name,
                                              const ConnectOptions& options);
  std::optional<ScanRecord> cached_by_sn(std::string_view sn) const;
  void replace_cache(std::vector<ScanRecord> records);
  /// A copy of the scan cache.
  std::vector<ScanRecord> scan_cache() const;
  std::vector<DiscoveredDevice> network_scan();

  /// `Device::new`: kind code, parameter store, hub registration, log record.
  Device new_device(manager::ClientHandle client, bool enable_bridge);

  void post_connect(const std::string& name, const Device& device,
                    const manager::ClientHandle& client, bool enable_bridge);
  base::Runtime& runtime_for(const manager::ClientHandle& client) const;
  void record_watcher(const std::string& name, DeviceTask task);
  /// Rank of this process among the nodes of the device; 1 when no token
  /// was declared within `kNodeTokenWait`.
  std::uint32_t start_node_token(std::string_view name, const manager::ClientHandle& client);
  /// Cleans up after the first loss of `watched`, the connection `name`
  /// was made on.
  static base::Awaitable<void> watch_disconnect_events(
      std::weak_ptr<SdkManager> self, std::string name,
      std::weak_ptr<client::DeviceEntry> watched, std::unique_ptr<manager::EventReceiver> rx);

  /// Stops the bridge, aborts the tasks, forgets the name and unregisters
  /// the serial number from the hub, each only while it belongs to
  /// `connection`: a cleanup that comes late leaves a new connection under
  /// the name alone. The caller holds `connection` throughout, so that no
  /// new connection can take its address meanwhile. Idempotent.
  void cleanup_sdk_state(std::string_view name, const manager::ClientHandle& connection);
  /// Signals the name's bridge while it is `only`'s and waits for it at most
  /// `kBridgeWait`.
  void shutdown_bridge(std::string_view name, const client::DeviceEntry* only);
  /// (name, connection) of what the registries hold under `name` (every
  /// name: none) for connections the client no longer holds connected.
  std::vector<std::pair<std::string, manager::ClientHandle>> closed_connections(
      std::optional<std::string_view> name) const;
  /// The client's disconnect of `name` (while it holds `only`, when given),
  /// then the cleanup of the connection it took and of what the registries
  /// still hold under the name for connections the client let go.
  [[nodiscard]] SdkResult<void> close_and_forget(std::string_view name,
                                                 const client::DeviceEntry* only);
  /// `disconnect_device` on a thread that may wait.
  [[nodiscard]] SdkResult<void> disconnect_own(const std::string& name, const Device& device);
  /// `disconnect_all` on a thread that may wait.
  [[nodiscard]] SdkResult<void> disconnect_all_here();
  /// The refusal of a connect that registered `client` under `name` while
  /// another name holds the same device connected; `client` is closed and
  /// forgotten again then. Two names would share the hub's entry of the
  /// device, and the first disconnect would end the other's streams.
  std::optional<SdkError> refuse_second_name(const std::string& name,
                                             const manager::ClientHandle& client);

  /// Names in each registry.
  std::vector<std::string> device_names() const;
  std::vector<std::string> bridge_names() const;
  std::vector<std::string> node_token_names() const;
  std::vector<std::string> watcher_names() const;

  manager::ManagerPorts ports_;

  mutable std::shared_mutex cache_mutex_;
  std::vector<ScanRecord> cache_;

  mutable std::shared_mutex devices_mutex_;
  std::map<std::string, Registered, std::less<>> devices_;
  mutable std::mutex bridges_mutex_;
  std::map<std::string, DeviceBridge, std::less<>> bridges_;
  mutable std::mutex node_tokens_mutex_;
  std::map<std::string, NodeToken, std::less<>> node_tokens_;
  mutable std::mutex watchers_mutex_;
  std::map<std::string, DeviceTask, std::less<>> watchers_;

  mutable std::mutex reconnects_mutex_;
  std::condition_variable reconnects_cv_;
  std::uint64_t disconnect_alls_ = 0;  ///< counted for every name
  std::map<std::string, std::uint64_t, std::less<>> disconnects_;
  std::vector<std::shared_ptr<manager::Reconnect>> reconnects_;
};

}  // namespace kivo::sdk
