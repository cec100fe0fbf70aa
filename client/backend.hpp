#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "client/error.hpp"
#include "client/stream/channels.hpp"

namespace kivo::client {

/// A device served by a device library rather than the device link: the
/// object a device entry of the native kind holds, shared by reference.
/// Every operation may be called from any thread and blocks until the
/// library answers. Paths are passed exactly as the caller gave them.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;

  /// The value bytes of the resource at `path`.
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> get(std::string_view path) = 0;
  /// Writes `value` to the resource at `path`.
  [[nodiscard]] virtual Result<void> set(std::string_view path,
                                         std::span<const std::uint8_t> value) = 0;
  /// Opens a stream of the resource at `path`: its id and a receiver of its
  /// values.
  [[nodiscard]] virtual Result<std::pair<std::uint16_t, stream::StreamReceiver>> subscribe(
      std::string_view path) = 0;
  /// Sends one already encoded value to the resource at `path`.
  [[nodiscard]] virtual Result<void> publish(std::string_view path,
                                             std::span<const std::uint8_t> value) = 0;
  /// Closes the device; callers may ignore the outcome.
  [[nodiscard]] virtual Result<void> disconnect() = 0;
  /// Whether the device is connected; no side effects.
  virtual bool is_connected() const = 0;
  /// A new sender onto the backend's stream-control queue; a device stream
  /// of this backend sends its stream id there when dropped.
  virtual stream::CancelSender stream_control() const = 0;

 protected:
  DeviceBackend() = default;
  DeviceBackend(const DeviceBackend&) = default;
  DeviceBackend& operator=(const DeviceBackend&) = default;
};

}  // namespace kivo::client
