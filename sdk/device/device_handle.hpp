#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/payload/types.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/hub/payload_type.hpp"
#include "sdk/resource/paths.hpp"

// The handle's class without the device client, the hub and their event
// loop: what code needs that only holds, copies or passes a handle on.
// Its typed members are declared here and defined in `device.hpp`, which
// a caller of them (or of the client) includes.
namespace kivo::client {
class DeviceEntry;
}  // namespace kivo::client
namespace kivo::client::stream {
class DeviceStream;
}  // namespace kivo::client::stream
namespace kivo::sdk {
class SdkParamStore;
class PayloadPublisher;
template <core::payload::StreamCodable T>
class TypedPublisher;
}  // namespace kivo::sdk
namespace kivo::sdk::device {
class RawPublisherOps;
struct TypedTarget;
struct ParamResource;
}  // namespace kivo::sdk::device
namespace kivo::sdk::hub {
class RawSubscription;
template <SubscribablePayload T>
class TypedSubscription;
}  // namespace kivo::sdk::hub
namespace kivo::sdk::log {
class DeviceLogManager;
struct DeviceLogFacts;
}  // namespace kivo::sdk::log

namespace kivo::sdk {

/// The SDK handle of one connected device: the device client's device with
/// the SDK's state of it. Copies share the client's device, the parameter
/// store and the device-log record; neither copy nor drop talks to the device.
class Device {
 public:
  Device(std::string sn, std::shared_ptr<client::DeviceEntry> client,
         std::shared_ptr<SdkParamStore> param_store,
         std::shared_ptr<log::DeviceLogManager> log_context, bool enable_bridge)
      : sn_(std::move(sn)),
        client_(std::move(client)),
        param_store_(std::move(param_store)),
        log_context_(std::move(log_context)),
        enable_bridge_(enable_bridge) {}

  /// The serial number: the device's name in the hub, the parameter files
  /// and the log lines.
  const std::string& sn() const { return sn_; }
  /// The device as messages name it: its connection name, else its serial number.
  std::string label() const;
  const std::shared_ptr<client::DeviceEntry>& client() const { return client_; }
  const std::shared_ptr<SdkParamStore>& param_store() const { return param_store_; }
  const std::shared_ptr<log::DeviceLogManager>& log_context() const { return log_context_; }
  bool enable_bridge() const { return enable_bridge_; }

  // --- Typed access -------------------------------------------------------------

  /// Typed GET and SET of `path`.
  template <core::payload::StreamCodable T>
  [[nodiscard]] SdkResult<T> get(std::string_view path) const;
  template <core::payload::StreamCodable T>
  [[nodiscard]] SdkResult<void> set(std::string_view path, const T& value) const;
  /// What the typed operations of `device/typed.hpp` work on; valid while
  /// this handle lives.
  device::TypedTarget target() const;
  /// `path` judged and looked up once (`device::resolve_param`), for the
  /// operations that take a resolved path.
  [[nodiscard]] device::ParamResource resolve(std::string_view path) const;
  [[nodiscard]] SdkResult<void> set_raw(std::string_view path,
                                        std::span<const std::uint8_t> payload) const;
  [[nodiscard]] SdkResult<void> set_raw(const device::ParamResource& resource,
                                        std::span<const std::uint8_t> payload) const;
  [[nodiscard]] SdkResult<void> execute_action(std::string_view path) const;
  [[nodiscard]] SdkResult<std::vector<std::uint8_t>> get_param_raw(std::string_view path) const;
  [[nodiscard]] SdkResult<std::vector<std::uint8_t>> get_param_raw(
      const device::ParamResource& resource) const;
  /// Saves the SDK parameters to the current user's file; `Disconnected`
  /// once this handle's connection closed.
  [[nodiscard]] SdkResult<void> save_params() const;

  /// A publisher of already-encoded payloads on `path`, after the path and
  /// PUB checks; the device link has none.
  [[nodiscard]] static SdkResult<std::unique_ptr<device::RawPublisherOps>> open_raw_publisher(
      client::DeviceEntry& client, std::string_view path);

  /// A typed publisher of the topic `path` for values of T. Checks in this
  /// order: the path, its resource, PUB access, the resource's type (0 or
  /// T's; a byte vector also takes any resource in little-endian bytes),
  /// then the backend opens its route: the device link opens the stream,
  /// blocking until the device assigned its id; the network opens nothing
  /// yet; a device library refuses.
  template <core::payload::StreamCodable T>
  [[nodiscard]] SdkResult<TypedPublisher<T>> open_publisher(std::string_view path) const;
  /// `open_publisher` for the payload type of `type_id` (`le_bytes`: it has
  /// a little-endian byte form), untyped: each send brings its encoder.
  [[nodiscard]] SdkResult<PayloadPublisher> open_payload_publisher(std::string_view path,
                                                                   std::uint16_t type_id,
                                                                   bool le_bytes) const;

  // --- Subscriptions --------------------------------------------------------------

  /// A typed subscription of `path`: the device's shared stream, or a
  /// virtual resource of its kind.
  template <hub::SubscribablePayload T>
  [[nodiscard]] SdkResult<hub::TypedSubscription<T>> subscribe(std::string_view path) const;
  /// `subscribe` for the payload type `type`, untyped.
  [[nodiscard]] SdkResult<hub::RawSubscription> subscribe_raw(std::string_view path,
                                                              hub::PayloadType type) const;
  /// True when `path` goes to the virtual pipeline rather than the device.
  bool is_virtual_subscription(std::string_view path) const;
  /// A raw device stream of `path`, outside the hub.
  [[nodiscard]] static SdkResult<client::stream::DeviceStream> open_stream(
      client::DeviceEntry& client, std::string_view path);

  // --- Device log -----------------------------------------------------------------

  /// Starts capturing the device's firmware log when it offers a "log"
  /// stream, ending this serial number's previous capture; `facts` are the
  /// device information and runtime the client knows. Never fails.
  void start_device_log(const log::DeviceLogFacts& facts) const;
  /// Decodes this serial number's log with the symbol file at `elf_path`
  /// from now on; Internal "Failed to set ELF: {}" when it yields no decoder.
  [[nodiscard]] SdkResult<void> set_device_log_elf(const std::filesystem::path& elf_path) const;

  // --- Introspection --------------------------------------------------------------

  /// Capability resources without the admin-only ones, then the kind's
  /// available virtual resources without the internal ones.
  std::vector<resource::ResolvedResource> resources() const;
  /// As `resources`, with the internal virtual resources.
  std::vector<resource::ResolvedResource> resources_with_internal() const;
  /// The virtual part of `resources_with_internal`, before any real
  /// resource shadows it.
  std::vector<resource::ResolvedResource> virtual_resources_with_internal() const;
  static std::uint8_t device_kind_code(const client::DeviceEntry& client);
  static std::vector<std::string> nodes(const client::DeviceEntry& client);
  static std::vector<resource::ParamInfo> params(const client::DeviceEntry& client);
  /// The device's backend when it says it is a T (its `backend_class()` is
  /// T's `kBackendClass`): a device library's backend, whose own calls a
  /// device class offers.
  template <class T>
  static std::shared_ptr<T> handler_as(const client::DeviceEntry& client);

 private:
  /// The route the backend opened for `open_publisher` once every check
  /// passed, and the resource's payload format.
  struct PublishTarget;
  [[nodiscard]] SdkResult<PublishTarget> prepare_publish(std::string_view path,
                                                         std::uint16_t type_id,
                                                         bool le_bytes) const;
  std::string sn_;
  std::shared_ptr<client::DeviceEntry> client_;
  std::shared_ptr<SdkParamStore> param_store_;
  std::shared_ptr<log::DeviceLogManager> log_context_;
  bool enable_bridge_ = true;
};

}  // namespace kivo::sdk
