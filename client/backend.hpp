#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/device/capability.hpp"
#include "client/error.hpp"
#include "client/stream/device_stream.hpp"
#include "client/stream/route.hpp"

namespace kivo::base {
class Runtime;
}  // namespace kivo::base

namespace kivo::client {

struct TimeSyncResult;

/// `Unsupported`: a device library's backend has no time sync.
ClientError time_sync_unsupported();

/// How a registered device is reached.
enum class BackendKind : std::uint8_t {
  /// The device link protocol over a serial port or UDP.
  DeviceLink = 0,
  /// The pub-sub network.
  Zenoh = 1,
  /// A device library.
  Native = 2,
};

/// What the layers above may rely on about the devices a backend reaches,
/// so they ask the backend instead of naming its kind.
struct BackendTraits {
  /// Reached over the pub-sub network: the device's presence there tells of
  /// its disconnect, and transfers may be sized for the network.
  bool networked = false;
  /// Driven by a device library, which may report no device type: the
  /// layers above know which device such a library drives.
  bool device_library = false;
};

constexpr BackendTraits backend_traits(BackendKind kind) {
  switch (kind) {
    case BackendKind::Zenoh:
      return {.networked = true};
    case BackendKind::Native:
      return {.device_library = true};
    case BackendKind::DeviceLink:
      break;
  }
  return {};
}

/// Names a backend class whose own calls a layer above reaches (a device
/// library's backend, whose session a device class offers): the class holds
/// one constant of this type and gives its address from
/// `DeviceBackend::backend_class`.
struct BackendClass {
  /// For logs and tests.
  std::string_view name;
};

/// One resource of a request: the path exactly as the caller gave it and
/// the catalogue record the device manager found for it.
struct ResourceRef {
  std::string_view path;
  const CapabilityEntry& record;
};

/// A path looked up once in a device's catalogue, before its request leaves
/// the caller's thread: the path the backend is given and the record found
/// for it, or none. Every device operation takes one and looks nothing up
/// again. It shares the catalogue it was found in, so the record stays valid
/// as long as this lives, however the device's catalogue is renewed
/// meanwhile. Copies cost one reference count; the path's text is copied
/// only when it differs from the record's own (a leading '/', none found).
class Resource {
 public:
  Resource() = default;
  /// `record` points into a catalogue it keeps alive; null: none found.
  Resource(std::string_view path, std::shared_ptr<const CapabilityEntry> record)
      : record_(std::move(record)) {
    if (!record_ || record_->path != path) own_path_.emplace(path);
  }

  /// The path as it was looked up.
  std::string_view path() const { return own_path_ ? *own_path_ : record_->path; }
  /// The catalogue's record; null when the catalogue holds none.
  const CapabilityEntry* record() const { return record_.get(); }
  explicit operator bool() const { return record_ != nullptr; }
  /// What the backend gets; only for a resource that was found.
  ResourceRef ref() const { return {path(), *record_}; }

 private:
  std::shared_ptr<const CapabilityEntry> record_;
  /// Set when the path is not the record's own.
  std::optional<std::string> own_path_;
};

/// How the device manager reaches one registered device: the device link,
/// the pub-sub network or a device library each implement it, and a device
/// entry holds one. Every operation may be called from any thread and
/// blocks until the device answered. Defaults are what a device library
/// does.
class DeviceBackend : public stream::RawPublishTarget {
 public:
  virtual ~DeviceBackend() = default;

  virtual BackendKind kind() const = 0;
  /// Which backend class this is, for the layer that defined it to reach the
  /// class's own calls; none by default.
  virtual const BackendClass* backend_class() const { return nullptr; }

  /// The value bytes of a resource, in its payload format.
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> get(const ResourceRef& resource) = 0;
  /// Writes already encoded value bytes to a resource.
  [[nodiscard]] virtual Result<void> set(const ResourceRef& resource,
                                         std::span<const std::uint8_t> value) = 0;
  /// Opens the stream of a resource; dropping the stream cancels it.
  [[nodiscard]] virtual Result<stream::DeviceStream> subscribe(const ResourceRef& resource) = 0;
  /// Where a typed publisher of a resource sends its values. Default:
  /// refused, device libraries take raw publishes only.
  [[nodiscard]] virtual Result<stream::PublishRoute> open_publish(const ResourceRef& resource);
  /// A publisher of already encoded values to the resource at `path`.
  /// Default: refused.
  [[nodiscard]] virtual Result<stream::RawPublisher> open_raw_publisher(std::string_view path);
  /// Sends one already encoded value to the resource at `path` (the raw
  /// route of a device-library publisher). Default: `Unsupported`.
  [[nodiscard]] Result<void> publish(std::string_view path,
                                     std::span<const std::uint8_t> value) override;

  /// Closes the device. The device manager's disconnect goes on whatever
  /// this reports: a library may refuse, the network close is bounded and
  /// the device link's close does not fail.
  [[nodiscard]] virtual Result<void> disconnect() = 0;
  /// Whether the device is connected; no side effects.
  virtual bool is_connected() const = 0;
  /// One full time sync on demand: measures the offset, writes it to the
  /// device and returns the measurement. Blocks the caller. Default:
  /// `Unsupported`, device libraries keep their own clock.
  [[nodiscard]] virtual Result<TimeSyncResult> sync_time_blocking();

  /// The runtime the device's own work runs on, for tasks that follow the
  /// device; null when it has none. Valid while the backend lives.
  virtual base::Runtime* runtime() const { return nullptr; }
  /// Whether the device bridge serves the device on the network: a device
  /// reached directly over the device link. Default: no.
  virtual bool bridged() const { return false; }
  /// The heartbeat miss limit; 0 without a heartbeat.
  virtual std::uint32_t session_timeout_count() const { return 0; }
  /// Changes the miss limit, picked up by the running heartbeat; nothing
  /// without a heartbeat.
  virtual void set_session_timeout_count(std::uint32_t /*count*/) const {}
  /// Fetches the catalogue again, numbering its requests from `counter`;
  /// none when the backend's catalogue came with its connect.
  [[nodiscard]] virtual Result<std::optional<Capability>> negotiate(
      std::atomic<std::uint16_t>& /*counter*/) {
    return std::nullopt;
  }

 protected:
  DeviceBackend() = default;
  DeviceBackend(const DeviceBackend&) = default;
  DeviceBackend& operator=(const DeviceBackend&) = default;
};

}  // namespace kivo::client
