#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kivo::sdk::executor {

/// The one permit of an operation that a device runs once at a time (an
/// upgrade, a calibration), kept in a process-wide table keyed by operation
/// name and device serial number, so that every handle of the device, a
/// reconnected one too, sees it. Taken without waiting; dropping it frees the
/// device for the next run of that operation. Move-only; thread-safe.
class DeviceOperationLock {
 public:
  /// The permit, or none while another run of `operation` on `sn` holds it.
  [[nodiscard]] static std::optional<DeviceOperationLock> try_take(std::string operation,
                                                                   std::string sn);

  DeviceOperationLock(DeviceOperationLock&& other) noexcept : key_(std::exchange(other.key_, {})) {}
  DeviceOperationLock& operator=(DeviceOperationLock&&) = delete;
  DeviceOperationLock(const DeviceOperationLock&) = delete;
  DeviceOperationLock& operator=(const DeviceOperationLock&) = delete;
  ~DeviceOperationLock();

 private:
  explicit DeviceOperationLock(std::pair<std::string, std::string> key) : key_(std::move(key)) {}
  /// Operation and serial number; none once moved from.
  std::optional<std::pair<std::string, std::string>> key_;
};

}  // namespace kivo::sdk::executor
