#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "client/backend.hpp"
#include "client/device/capability.hpp"
#include "client/device/device.hpp"
#include "client/discovery/discovered_device.hpp"

namespace kivo::client {

class DeviceManager;
class DeviceEntry;

namespace manager {
Result<void> negotiate_capability(DeviceEntry& entry);
}

/// How a registered device is reached.
enum class BackendKind : std::uint8_t {
  /// The device link (serial port or UDP), a `ClientDevice`.
  Link = 0,
  /// The pub-sub network.
  Network = 1,
  /// A device library, a `DeviceBackend`.
  Native = 2,
};

/// Read access to a device's capability catalogue; holds the catalogue's
/// read lock until destroyed.
class CapabilityView {
 public:
  CapabilityView(std::shared_lock<std::shared_mutex> lock, const Capability& capability)
      : lock_(std::move(lock)), capability_(&capability) {}
  const Capability& operator*() const { return *capability_; }
  const Capability* operator->() const { return capability_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const Capability* capability_;
};

/// One registered device, shared by the manager, the SDK layer and
/// background tasks. Thread-safe. Locks, always in this order: the
/// manager's, this entry's device lock (around its `ClientDevice`), the
/// link state inside the device. The catalogue has its own lock, taken alone.
class DeviceEntry {
 public:
  /// A device reached over the device link; its identity is copied from
  /// `device` now.
  DeviceEntry(std::string name, std::string serial_number, DiscoveredDevice target,
              std::unique_ptr<ClientDevice> device);
  /// A device served by a device library, with the catalogue its connect built.
  DeviceEntry(std::string name, std::string serial_number, DiscoveredDevice target,
              std::shared_ptr<DeviceBackend> backend, Capability capability = {});
  DeviceEntry(const DeviceEntry&) = delete;
  DeviceEntry& operator=(const DeviceEntry&) = delete;

  BackendKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::string& serial_number() const { return serial_number_; }
  /// The record the device was connected from.
  const DiscoveredDevice& target() const { return target_; }
  /// Identity from the device's DISCOVER answer, when known.
  const std::optional<ClientDeviceInfo>& info() const { return info_; }
  /// The device library's backend of a native device; null for the others.
  const std::shared_ptr<DeviceBackend>& native_backend() const { return native_; }
  /// True only for a network device reached through a port-7447 address.
  bool via_router_port() const { return via_router_port_; }
  /// The runtime the device's own work runs on, for tasks that follow the
  /// device: the link's (null once a borrowed one has shut down); none for
  /// the other backends. Valid while this entry lives.
  base::Runtime* runtime() const;

  /// Link: the device's own answer, under the device lock; native: the
  /// library's.
  bool is_connected() const;
  /// The link's heartbeat miss limit; 0 for other backends.
  std::uint32_t session_timeout_count() const;
  /// Changes the link's miss limit, picked up by the running heartbeat;
  /// nothing for other backends.
  void set_session_timeout_count(std::uint32_t count) const;

  /// The catalogue, read-locked while the view lives.
  CapabilityView capability() const;
  /// A copy of the first resource whose path equals `path` without one
  /// leading "/".
  std::optional<CapabilityEntry> find_resource(std::string_view path) const;
  /// A copy of the whole resource list.
  std::vector<CapabilityEntry> resource_list() const;

 private:
  friend class DeviceManager;
  friend Result<void> manager::negotiate_capability(DeviceEntry& entry);

  BackendKind kind_;
  std::string name_;
  std::string serial_number_;
  DiscoveredDevice target_;
  std::optional<ClientDeviceInfo> info_;
  bool via_router_port_ = false;

  /// The device lock: writers are GET, SET and disconnect; readers are the
  /// negotiation, stream opens and state queries.
  mutable std::shared_mutex device_lock_;
  std::unique_ptr<ClientDevice> link_;
  std::shared_ptr<DeviceBackend> native_;

  mutable std::shared_mutex capability_lock_;
  Capability capability_;
  /// Numbers the catalogue page requests; starts at 1.
  std::atomic<std::uint16_t> capability_counter_{1};
};

}  // namespace kivo::client
