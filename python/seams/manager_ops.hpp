#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/device/device_handle.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/manager/options.hpp"
#include "sdk/manager/records.hpp"

/// What the Python `SdkManager` methods need of the process-wide manager.
namespace kivo::python {

/// The checked arguments of `connect`.
struct ConnectRequest {
  /// Exactly one way of finding the device: by serial number, address or side.
  sdk::ConnectTarget target;
  std::string device_name;
  /// Fields Python does not expose keep their defaults, so that options=None
  /// and options=ConnectOptions() connect alike.
  std::optional<sdk::ConnectOptions> options;
};

/// What the Python module asks of the device manager, so that tests put a
/// fake in its place. Called from Python's threads (the long calls with the
/// interpreter lock released); an implementation is thread-safe.
class ManagerOps {
 public:
  virtual ~ManagerOps() = default;
  /// The connected devices in the device manager's order.
  virtual std::vector<std::pair<std::string, sdk::Device>> connected_devices() = 0;
  [[nodiscard]] virtual sdk::SdkResult<sdk::Device> connect(const ConnectRequest& request) = 0;
  /// Every reachable device, in the scan's order.
  [[nodiscard]] virtual sdk::SdkResult<std::vector<sdk::DiscoveredDevice>> scan() = 0;
  /// Connects the one device the device client's discovery finds and
  /// registers it under `name`.
  [[nodiscard]] virtual sdk::SdkResult<sdk::Device> auto_connect(const std::string& name) = 0;
  /// `get_device`'s look-up: the registered device while it is connected
  /// (its log capture started again), else the client's device of that name
  /// adopted into the registry, else none (the name then leaves the registry).
  virtual std::optional<sdk::Device> find_device(const std::string& name) = 0;
  [[nodiscard]] virtual sdk::SdkResult<void> disconnect(const std::string& name) = 0;
  /// Disconnects the device a handle belongs to, its log state reset first.
  [[nodiscard]] virtual sdk::SdkResult<void> disconnect_device(const sdk::Device& device) = 0;
  [[nodiscard]] virtual sdk::SdkResult<void> disconnect_all() = 0;
};

/// The process-wide manager's operations.
ManagerOps& manager_ops();

}  // namespace kivo::python
