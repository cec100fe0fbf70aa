#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "client/error.hpp"
#include "core/payload/types.hpp"
#include "core/schema/visit_type_id.hpp"
#include "sdk/device/paths.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/params/param_store.hpp"
#include "sdk/params/toml_value.hpp"

namespace kivo::sdk::device {

/// The device side of typed access: capability lookup and one raw round trip.
/// Implementations serialise their own link (a device link holds its lock
/// only for the request).
class DeviceBackendOps {
 public:
  virtual ~DeviceBackendOps() = default;
  /// A copy of the first entry whose path equals `key`, one leading '/' ignored.
  virtual std::optional<CapabilityEntry> find_resource(std::string_view key) const = 0;
  virtual client::Result<std::vector<std::uint8_t>> get(const CapabilityEntry& entry) = 0;
  virtual client::Result<void> set(const CapabilityEntry& entry,
                                   std::span<const std::uint8_t> payload) = 0;
};

/// What a typed operation works on.
struct TypedTarget {
  std::string_view sn;
  DeviceBackendOps& backend;
  SdkParamStore& store;
};

/// Per payload type: its id and codecs, reached through type-erased slots
/// (`out`/`value` point at a T).
struct TypeOps {
  core::schema::SchemaTypeId id = 0;
  bool le_bytes = false;
  /// Fails with the codec's text; `format` is the capability byte.
  std::expected<void, std::string> (*decode)(std::span<const std::uint8_t> payload,
                                             std::uint8_t format, void* out) = nullptr;
  std::expected<void, std::string> (*from_param)(const toml::node& node, void* out) = nullptr;
  std::optional<std::vector<std::uint8_t>> (*encode)(const void* value,
                                                     std::uint8_t format) = nullptr;
  std::expected<TomlValue, std::string> (*to_param)(const void* value) = nullptr;
};

/// The ops of the stream-codable type registered under `id`, or none.
[[nodiscard]] const TypeOps* type_ops_for(core::schema::SchemaTypeId id);

/// The shared steps of typed GET and SET.
[[nodiscard]] SdkResult<void> get_core(const TypedTarget& d, std::string_view path,
                                       const TypeOps& ops, void* out);
[[nodiscard]] SdkResult<void> set_core(const TypedTarget& d, std::string_view path,
                                       const TypeOps& ops, const void* value);

/// The payload of a declared resource in its own format: no access check,
/// no store fallback.
[[nodiscard]] SdkResult<std::vector<std::uint8_t>> get_param_raw(const TypedTarget& d,
                                                                 std::string_view path);

/// Saves the device's parameters to the current user's file; refused when
/// the user changes meanwhile.
[[nodiscard]] SdkResult<void> save_params(SdkParamStore& store);

/// Writes bytes as they are to a declared resource: no access or type check.
[[nodiscard]] SdkResult<void> set_raw(const TypedTarget& d, std::string_view path,
                                      std::span<const std::uint8_t> payload);

/// Triggers the action at a slash path by writing true to it.
[[nodiscard]] SdkResult<void> execute_action(const TypedTarget& d, std::string_view path);

template <core::payload::StreamCodable T>
[[nodiscard]] SdkResult<T> get_typed(const TypedTarget& d, std::string_view path) {
  const TypeOps* ops = type_ops_for(core::schema::PayloadTraits<T>::id);
  T out{};
  auto r = get_core(d, path, *ops, &out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

template <core::payload::StreamCodable T>
[[nodiscard]] SdkResult<void> set_typed(const TypedTarget& d, std::string_view path,
                                        const T& value) {
  return set_core(d, path, *type_ops_for(core::schema::PayloadTraits<T>::id), &value);
}

}  // namespace kivo::sdk::device
