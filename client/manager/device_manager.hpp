#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/channel/broadcast.hpp"
#include "client/device/options.hpp"
#include "client/manager/device_entry.hpp"
#include "client/session_mode.hpp"
#include "client/stream/device_stream.hpp"
#include "client/stream/publisher.hpp"

namespace kivo::client {

/// What happened to a registered device.
enum class DeviceEventKind : std::uint8_t { Connected = 0, Disconnected = 1 };

/// A connect or disconnect, as the manager broadcasts it.
struct DeviceEvent {
  DeviceEventKind kind = DeviceEventKind::Connected;
  /// `Connected`: the `TransportType`; `Disconnected`: the `DisconnectReason`.
  std::uint8_t code = 0;
  std::string name;
  std::string serial_number;

  TransportType transport_type() const { return static_cast<TransportType>(code); }
  DisconnectReason reason() const { return static_cast<DisconnectReason>(code); }

  friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

/// Capacity of the device event broadcast; a receiver that falls behind
/// loses the oldest events.
inline constexpr std::size_t kDeviceEventCapacity = 64;

/// Settings of a connect over the pub-sub network.
struct NetworkConnectSettings {
  /// Router endpoint a client session connects to.
  std::optional<std::string> client_endpoint;
  session::SessionMode mode = session::SessionMode::Auto;
  /// Whether a router session also listens on "tcp/[::]:7447".
  bool listen = false;
  /// Cancelled: the connect ends at its pending query or retry pause with
  /// `Disconnected`, and registers nothing.
  std::optional<base::CancellationToken> stop;
};

class DeviceManager;
namespace manager {
struct NetworkConnectSeams;
Result<std::shared_ptr<DeviceEntry>> connect_zenoh(DeviceManager& devices, std::string_view name,
                                                   std::string_view sn,
                                                   std::optional<std::string_view> address,
                                                   const NetworkConnectSettings& network,
                                                   const NetworkConnectSeams& seams);
}  // namespace manager

/// The device client's registry of connected devices: connects them under
/// device names, tells listeners about connects and disconnects, and runs
/// GET, SET and streams by resource path on whatever backend a device has.
/// A plain object; every member may be called from any thread and blocks
/// while it waits for a device.
class DeviceManager {
 public:
  DeviceManager();
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  /// Connects `target` (serial port or UDP address), negotiates its
  /// catalogue and registers it under `name`. `sn` stands in when the
  /// device reports no serial number; `options` absent uses the defaults.
  /// A connect that fails after the session opened closes it again.
  [[nodiscard]] Result<std::shared_ptr<DeviceEntry>> connect_protocol(
      std::string_view name, std::string_view sn, const DiscoveredDevice& target,
      std::optional<ConnectOptions> options = std::nullopt,
      const NetworkConnectSettings& network = {});

  /// Connects a device over the pub-sub network and registers it under
  /// `name`: `address` (a port-7447 address) gives a device session of its
  /// own (see `session::SessionMode`), none the shared session. The device
  /// key is `sn` with "." replaced; one that cannot be a key segment is
  /// refused (`InvalidConfig`). Blocks the caller while a thread of its own
  /// opens the session and fetches the catalogue on the device's new
  /// runtime. A connect failing after the open closes a device session.
  [[nodiscard]] Result<std::shared_ptr<DeviceEntry>> connect_zenoh(
      std::string_view name, std::string_view sn, std::optional<std::string_view> address,
      const NetworkConnectSettings& network = {});
  /// `connect_zenoh` without address, mode `Auto`, listening, stopped by `stop`.
  [[nodiscard]] Result<std::shared_ptr<DeviceEntry>> connect_zenoh_by_sn(
      std::string_view name, std::string_view sn,
      std::optional<base::CancellationToken> stop = std::nullopt);

  /// Devices holding an alive token on the network, each with the serial
  /// number of its capability summary (or its key). Blocks for up to about
  /// 2 s plus 1 s per device; never fails. Call it from a plain thread.
  static std::vector<DiscoveredDevice> scan_network();

  /// Registers `entry` under `name`. A name whose device is still connected
  /// is refused (`Protocol` "Alias '{}' already in use by a connected
  /// device"); one whose device is gone is replaced.
  [[nodiscard]] Result<void> assign_alias(std::string_view name, std::string_view sn,
                                          std::shared_ptr<DeviceEntry> entry);

  /// Closes and forgets the device under `name`, then sends `Disconnected`
  /// (`UserInitiated`); returns the entry it took, which tells the caller's
  /// clean-up what was its own. An unknown name succeeds, sends nothing and
  /// returns none; so does a name that no longer holds `only`, when given: a
  /// connection made under the name since is not the one asked for. On a
  /// single-thread runtime's thread, where the close cannot wait for the
  /// device and would leave its session open, it is refused
  /// (`CurrentThreadRuntimeNotSupported`) and nothing changes. The device is
  /// closed without the manager lock: other devices and the listings are not
  /// held behind it (the name is gone from them at once), while a connect
  /// or disconnect of the same name waits until the close and its event
  /// are done.
  [[nodiscard]] Result<std::shared_ptr<DeviceEntry>> disconnect(std::string_view name,
                                                                const DeviceEntry* only = nullptr);

  /// A receiver of the events sent from now on.
  base::broadcast::Receiver<DeviceEvent> subscribe_events() const;

  /// The device registered under `name`, connected or not.
  std::shared_ptr<DeviceEntry> device(std::string_view name) const;
  /// The serial number registered with `name`.
  std::optional<std::string> serial_number(std::string_view name) const;
  /// Every registered name, connected or not, by name.
  std::vector<std::string> device_names() const;
  /// Name and entry of every registered device that is connected, by name.
  std::vector<std::pair<std::string, std::shared_ptr<DeviceEntry>>> connected_devices() const;

  // --- Operations on a device's resources ----------------------------------------
  // The one route from any layer to a device's backend. Each takes the
  // resource its caller looked up once (`DeviceEntry::lookup`); one not in
  // the catalogue fails with `PathNotFound` carrying its path, nothing sent.
  // The by-path forms look `path` up (one leading "/" ignored) and go on the
  // same way; the backend gets `path` as passed. Each blocks until the
  // device answered.

  /// The value bytes of the resource, as the device sends them.
  [[nodiscard]] static Result<std::vector<std::uint8_t>> get_raw(const DeviceEntry& device,
                                                                 const Resource& resource);
  [[nodiscard]] static Result<std::vector<std::uint8_t>> get_raw(const DeviceEntry& device,
                                                                 std::string_view path) {
    return get_raw(device, device.lookup(path));
  }
  /// Writes value bytes, already encoded, to the resource.
  [[nodiscard]] static Result<void> set_raw(const DeviceEntry& device, const Resource& resource,
                                            std::span<const std::uint8_t> value);
  [[nodiscard]] static Result<void> set_raw(const DeviceEntry& device, std::string_view path,
                                            std::span<const std::uint8_t> value) {
    return set_raw(device, device.lookup(path), value);
  }
  /// Opens the device stream of the resource; dropping it cancels it.
  [[nodiscard]] static Result<stream::DeviceStream> subscribe_raw(const DeviceEntry& device,
                                                                  const Resource& resource);
  [[nodiscard]] static Result<stream::DeviceStream> subscribe_raw(const DeviceEntry& device,
                                                                  std::string_view path) {
    return subscribe_raw(device, device.lookup(path));
  }
  /// Where a typed publisher of the resource sends its values (the
  /// backend's route; device libraries refuse).
  [[nodiscard]] static Result<stream::PublishRoute> open_publish(const DeviceEntry& device,
                                                                 const Resource& resource);
  /// A copy of the device's resource list.
  static std::vector<CapabilityEntry> resource_list(const DeviceEntry& device);

 private:
  friend Result<std::shared_ptr<DeviceEntry>> manager::connect_zenoh(
      DeviceManager&, std::string_view, std::string_view, std::optional<std::string_view>,
      const NetworkConnectSettings&, const manager::NetworkConnectSeams&);
  Result<std::shared_ptr<DeviceEntry>> connect_zenoh_with(std::string_view name,
                                                          std::string_view sn,
                                                          std::optional<std::string_view> address,
                                                          const NetworkConnectSettings& network,
                                                          const manager::NetworkConnectSeams& seams);

  Result<std::unique_ptr<ClientDevice>> open_link(const DiscoveredDevice& target,
                                                  const ConnectOptions& options);

  /// Waits, holding `lock` on the manager lock, until no disconnect of
  /// `name` is under way.
  void await_closed(std::unique_lock<std::shared_mutex>& lock, std::string_view name);

  /// The manager lock: guards the maps, the closing names and the event sender.
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<DeviceEntry>, std::less<>> devices_;
  std::map<std::string, std::string, std::less<>> serial_numbers_;
  base::broadcast::Sender<DeviceEvent> events_;
  /// Names whose device is being closed by `disconnect`.
  std::set<std::string, std::less<>> closing_;
  /// Told when a name leaves `closing_`.
  std::condition_variable_any closed_;
};

namespace manager {

/// Fetches the catalogue again where the backend can (the device link,
/// under its device lock) and swaps it in; a failure keeps the old one.
/// Other backends: success, nothing changes.
[[nodiscard]] Result<void> negotiate_capability(DeviceEntry& entry);

}  // namespace manager

namespace runtime {

/// `runtime` itself; `Internal` "Runtime not available in non-async context"
/// when it is null (a caller that expected a runtime to exist).
[[nodiscard]] Result<base::Runtime*> expect_available(base::Runtime* runtime);

}  // namespace runtime
}  // namespace kivo::client
