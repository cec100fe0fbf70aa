#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/backend.hpp"
#include "client/device/capability.hpp"
#include "client/device/info.hpp"
#include "client/discovery/discovered_device.hpp"

namespace kivo::base {
class Runtime;
}  // namespace kivo::base

namespace kivo::client {

class ClientDevice;
class DeviceManager;
class DeviceEntry;

namespace manager {
Result<void> negotiate_capability(DeviceEntry& entry);
}

/// Read access to a device's capability catalogue: the catalogue as it was
/// when the view was taken, kept alive while the view lives (a renewal
/// swaps in another and leaves this one alone).
class CapabilityView {
 public:
  explicit CapabilityView(std::shared_ptr<const Capability> capability)
      : capability_(std::move(capability)) {}
  const Capability& operator*() const { return *capability_; }
  const Capability* operator->() const { return capability_.get(); }

 private:
  std::shared_ptr<const Capability> capability_;
};

/// One registered device, shared by the manager, the SDK layer and
/// background tasks: its backend, identity and catalogue, and the device
/// operations by resource path over them. This is the device every layer
/// above holds; the backend is the only seam below it, reached through the
/// device manager's operations. Thread-safe. The manager's lock comes before
/// any lock of the backend; the catalogue pointer has its own lock, taken
/// alone and only to read or swap the pointer. Not final: tests build theirs
/// on fake backends. Shared from itself, so that what was made on a
/// connection can tell it from a later one of the same device.
class DeviceEntry : public std::enable_shared_from_this<DeviceEntry> {
 public:
  /// A device reached over the device link; its identity is copied from
  /// `device` now.
  DeviceEntry(std::string name, std::string serial_number, DiscoveredDevice target,
              std::unique_ptr<ClientDevice> device);
  /// A device on another backend, with the catalogue and identity its
  /// connect built. `via_router_port`: a network device reached through a
  /// port-7447 address.
  DeviceEntry(std::string name, std::string serial_number, DiscoveredDevice target,
              std::shared_ptr<DeviceBackend> backend, Capability capability = {},
              std::optional<ClientDeviceInfo> info = std::nullopt, bool via_router_port = false);
  DeviceEntry(const DeviceEntry&) = delete;
  DeviceEntry& operator=(const DeviceEntry&) = delete;

  BackendKind kind() const { return backend_->kind(); }
  /// What the layers above may rely on about the backend.
  BackendTraits backend_traits() const { return client::backend_traits(kind()); }
  /// The backend the device's operations go through.
  DeviceBackend& backend() const { return *backend_; }
  const std::string& name() const { return name_; }
  const std::string& serial_number() const { return serial_number_; }
  /// The record the device was connected from.
  const DiscoveredDevice& target() const { return target_; }
  /// Identity from the device's DISCOVER answer, when known.
  const std::optional<ClientDeviceInfo>& info() const { return info_; }
  /// The device type the device reported; none without device information.
  std::optional<std::uint16_t> device_type() const;
  /// The protocol the device reported ("kivo-proto" on the device link);
  /// none without device information.
  std::optional<std::string> protocol() const;
  /// The backend as a shared reference: what a device library's publishers
  /// and handlers keep.
  const std::shared_ptr<DeviceBackend>& shared_backend() const { return backend_; }
  /// True only for a network device reached through a port-7447 address.
  bool via_router_port() const { return via_router_port_; }
  /// Whether the device bridge serves the device on the network.
  bool bridged() const { return backend_->bridged(); }
  /// The runtime the device's own work runs on, for tasks that follow the
  /// device (the backend's); null when it has none. Valid while this entry
  /// lives.
  base::Runtime* runtime() const { return backend_->runtime(); }

  /// The backend's own answer.
  bool is_connected() const { return backend_->is_connected(); }
  /// The heartbeat miss limit; 0 for backends without a heartbeat.
  std::uint32_t session_timeout_count() const { return backend_->session_timeout_count(); }
  /// Changes the miss limit, picked up by the running heartbeat; nothing
  /// for backends without a heartbeat.
  void set_session_timeout_count(std::uint32_t count) const {
    backend_->set_session_timeout_count(count);
  }

  /// The catalogue as it stands now.
  CapabilityView capability() const;
  /// A copy of the first resource whose path equals `path` without one
  /// leading "/".
  std::optional<CapabilityEntry> find_resource(std::string_view path) const;
  /// The one lookup of a request: the first resource whose path equals
  /// `path` without one leading "/" (`Capability::find`), referred to, not
  /// copied; `path` is what the backend will be given.
  Resource lookup(std::string_view path) const;
  /// How many lookups (`lookup`, `find_resource`) this device's catalogue
  /// answered: tests check with it that a request looks its path up once.
  std::uint64_t lookups() const { return lookups_.load(std::memory_order_relaxed); }
  /// A copy of the whole resource list.
  std::vector<CapabilityEntry> resource_list() const;
  /// Paths of the catalogue's nodes; no order is promised.
  std::vector<std::string> node_names() const;

 private:
  friend class DeviceManager;
  friend Result<void> manager::negotiate_capability(DeviceEntry& entry);

  /// The catalogue pointer, read under its lock.
  std::shared_ptr<const Capability> catalogue() const;

  std::string name_;
  std::string serial_number_;
  DiscoveredDevice target_;
  std::optional<ClientDeviceInfo> info_;
  bool via_router_port_ = false;

  std::shared_ptr<DeviceBackend> backend_;

  /// Guards the pointer alone: a catalogue is never changed once shared.
  mutable std::shared_mutex capability_lock_;
  std::shared_ptr<const Capability> capability_;
  mutable std::atomic<std::uint64_t> lookups_{0};
  /// Numbers the catalogue page requests; starts at 1.
  std::atomic<std::uint16_t> capability_counter_{1};
};

}  // namespace kivo::client
