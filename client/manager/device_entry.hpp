#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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
/// background tasks: its backend, identity and catalogue. Thread-safe. The
/// manager's lock comes before any lock of the backend; the catalogue has
/// its own lock, taken alone.
class DeviceEntry {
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
  /// The backend the device's operations go through.
  DeviceBackend& backend() const { return *backend_; }
  const std::string& name() const { return name_; }
  const std::string& serial_number() const { return serial_number_; }
  /// The record the device was connected from.
  const DiscoveredDevice& target() const { return target_; }
  /// Identity from the device's DISCOVER answer, when known.
  const std::optional<ClientDeviceInfo>& info() const { return info_; }
  /// The backend as a shared reference: what a device library's publishers
  /// and handlers keep.
  const std::shared_ptr<DeviceBackend>& shared_backend() const { return backend_; }
  /// True only for a network device reached through a port-7447 address.
  bool via_router_port() const { return via_router_port_; }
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

  /// The catalogue, read-locked while the view lives.
  CapabilityView capability() const;
  /// A copy of the first resource whose path equals `path` without one
  /// leading "/".
  std::optional<CapabilityEntry> find_resource(std::string_view path) const;
  /// The same without the entry's path (left empty; the caller has it).
  std::optional<CapabilityEntry> find_record(std::string_view path) const;
  /// A copy of the whole resource list.
  std::vector<CapabilityEntry> resource_list() const;

 private:
  friend class DeviceManager;
  friend Result<void> manager::negotiate_capability(DeviceEntry& entry);

  std::string name_;
  std::string serial_number_;
  DiscoveredDevice target_;
  std::optional<ClientDeviceInfo> info_;
  bool via_router_port_ = false;

  std::shared_ptr<DeviceBackend> backend_;

  mutable std::shared_mutex capability_lock_;
  Capability capability_;
  /// Numbers the catalogue page requests; starts at 1.
  std::atomic<std::uint16_t> capability_counter_{1};
};

}  // namespace kivo::client
