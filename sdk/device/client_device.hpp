#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/backend.hpp"
#include "client/device/time_sync.hpp"
#include "client/error.hpp"
#include "client/stream/device_stream.hpp"
#include "client/stream/raw_publisher.hpp"
#include "client/stream/route.hpp"
#include "sdk/device/paths.hpp"
#include "sdk/device/typed.hpp"

namespace kivo::client {
class DeviceEntry;
}  // namespace kivo::client

namespace kivo::sdk::device {

/// How the device client reaches a device.
using client::BackendKind;

/// Publishes already-encoded payloads on one device topic; dropping it
/// releases its references and sends nothing.
class RawPublisherOps {
 public:
  virtual ~RawPublisherOps() = default;
  [[nodiscard]] virtual client::Result<void> publish(std::span<const std::uint8_t> payload) = 0;
};

/// The device client's raw publisher behind the SDK's publisher interface.
class ClientRawPublisher : public RawPublisherOps {
 public:
  explicit ClientRawPublisher(client::stream::RawPublisher publisher)
      : publisher_(std::move(publisher)) {}
  [[nodiscard]] client::Result<void> publish(std::span<const std::uint8_t> payload) override {
    return publisher_.publish(payload);
  }

 private:
  client::stream::RawPublisher publisher_;
};

/// What a device reported about itself at connect.
struct ReportedInfo {
  std::string serial_number;
  std::string firmware_version;
};

/// What the SDK handle and the subscription hub use of a connected client
/// device. The device client's connection implements it; tests fake it.
/// Every member may be called from any thread.
class ClientDeviceOps : public DeviceBackendOps {
 public:
  /// The serial number as the device client holds it.
  virtual std::string serial_number() const = 0;
  /// The name the device client holds the device under; empty for a device
  /// outside its registry.
  virtual std::string name() const { return {}; }
  /// The live connection state.
  virtual bool is_connected() const { return true; }
  /// The identity the device reported; none without device information.
  virtual std::optional<ReportedInfo> reported_info() const { return std::nullopt; }
  virtual BackendKind backend_kind() const = 0;
  client::BackendTraits backend_traits() const { return client::backend_traits(backend_kind()); }
  /// The device type the device reported at connect; none without device info.
  virtual std::optional<std::uint16_t> device_type() const = 0;
  /// A copy of the capability table, in the device's order.
  virtual std::vector<CapabilityEntry> resource_list() const = 0;
  /// Names of the capability table's nodes; no order is promised.
  virtual std::vector<std::string> node_names() const = 0;
  /// Opens the device stream of `path` as given; blocks until the device
  /// accepted it. Dropping the stream cancels it.
  [[nodiscard]] virtual client::Result<client::stream::DeviceStream> subscribe_raw(
      std::string_view path) = 0;
  /// Where a typed publisher of `path` sends its values, opened by the
  /// backend: a host-to-device stream of the device link (blocks until the
  /// device assigned its id) or the network's publisher of the topic.
  /// Default: refused, as a device library refuses.
  [[nodiscard]] virtual client::Result<client::stream::PublishRoute> open_publish(
      std::string_view /*path*/) {
    return std::unexpected(client::ClientError::protocol(
        "Typed publish not supported on CppNative backend, use publish_raw() instead"));
  }
  /// A publisher of already encoded values on `path`, opened by the backend;
  /// the device link has none. Default: refused, as the device link refuses.
  [[nodiscard]] virtual client::Result<std::unique_ptr<RawPublisherOps>> open_raw_publisher(
      std::string_view /*path*/) {
    return std::unexpected(
        client::ClientError::protocol("publish_raw only supported on Zenoh backend"));
  }
  /// One full time sync on demand, blocking: the device link's or the
  /// network's exchange; a device library has none (`Unsupported`).
  [[nodiscard]] virtual client::Result<client::TimeSyncResult> sync_time() {
    return std::unexpected(client::time_sync_unsupported());
  }
  /// The backend the device client reaches the device through (what
  /// `Device::handler_as` downcasts); none outside the device client.
  virtual std::shared_ptr<client::DeviceBackend> backend() const { return nullptr; }
  /// The device client's record of a device the bridge serves on the
  /// network (`DeviceBackend::bridged`); none for any other device.
  virtual std::shared_ptr<client::DeviceEntry> bridge_entry() const { return nullptr; }
};

}  // namespace kivo::sdk::device
