#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.hpp"
#include "client/manager/device_entry.hpp"
#include "core/payload/errors.hpp"
#include "core/payload/param_tree.hpp"
#include "core/payload/types.hpp"
#include "core/schema/visit_type_id.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/params/param_store.hpp"
#include "sdk/resource/paths.hpp"

namespace kivo::sdk::device {

/// What a typed operation works on: the device's name in logs, the device
/// client's device (reached through the device manager's operations) and
/// the SDK parameter store behind it.
struct TypedTarget {
  std::string_view sn;
  const client::DeviceEntry& device;
  SdkParamStore& store;
};

/// Per payload type: its id and codecs, reached through type-erased slots
/// (`out`/`value` point at a T).
struct TypeOps {
  core::schema::SchemaTypeId id = 0;
  bool le_bytes = false;
  /// `format` is the capability byte.
  std::expected<void, core::payload::TypedDecodeError> (*decode)(
      std::span<const std::uint8_t> payload, std::uint8_t format, void* out) = nullptr;
  std::expected<void, core::payload::ParamError> (*from_param)(const ParamValue& node,
                                                               void* out) = nullptr;
  std::optional<std::vector<std::uint8_t>> (*encode)(const void* value,
                                                     std::uint8_t format) = nullptr;
  std::expected<ParamValue, core::payload::ParamWriteError> (*to_param)(const void* value) = nullptr;
};

/// The ops of the stream-codable type registered under `id`, or none.
[[nodiscard]] const TypeOps* type_ops_for(core::schema::SchemaTypeId id);

/// A parameter path resolved once for one request, on the caller's thread
/// before any hop: the path as the caller gave it (log lines and errors name
/// it), whether it is a parameter path, and the catalogue's resource for its
/// key (one leading '/' ignored, '.' read as '/'). Every operation below
/// takes one and looks nothing up again; the path forms resolve first.
struct ParamResource {
  std::string path;
  /// The path check's verdict, reported where each operation checks it.
  SdkResult<void> valid;
  /// The backend is given the key.
  client::Resource resource;
};

/// `path` judged and looked up in `device`'s catalogue, once.
[[nodiscard]] ParamResource resolve_param(const client::DeviceEntry& device, std::string_view path);

/// `Disconnected` once `device`'s connection is closed: a handle acts on its
/// own connection alone, and its SDK parameters (the store it would save
/// over the user's file) went with that connection.
[[nodiscard]] SdkResult<void> check_connected(const client::DeviceEntry& device);

/// The shared steps of typed GET and SET; the SDK parameter of a path the
/// device does not offer only while it is connected.
[[nodiscard]] SdkResult<void> get_core(const TypedTarget& d, const ParamResource& r,
                                       const TypeOps& ops, void* out);
[[nodiscard]] SdkResult<void> set_core(const TypedTarget& d, const ParamResource& r,
                                       const TypeOps& ops, const void* value);
[[nodiscard]] SdkResult<void> get_core(const TypedTarget& d, std::string_view path,
                                       const TypeOps& ops, void* out);
[[nodiscard]] SdkResult<void> set_core(const TypedTarget& d, std::string_view path,
                                       const TypeOps& ops, const void* value);

/// The payload of a declared resource in its own format: no access check,
/// no store fallback.
[[nodiscard]] SdkResult<std::vector<std::uint8_t>> get_param_raw(const TypedTarget& d,
                                                                 const ParamResource& r);
[[nodiscard]] SdkResult<std::vector<std::uint8_t>> get_param_raw(const TypedTarget& d,
                                                                 std::string_view path);

/// Saves the device's parameters to the current user's file; refused when
/// the user changes meanwhile, and while the registry cannot be read or no
/// longer lists the user.
[[nodiscard]] SdkResult<void> save_params(SdkParamStore& store);

/// Writes bytes as they are to a declared resource: no access or type check.
[[nodiscard]] SdkResult<void> set_raw(const TypedTarget& d, const ParamResource& r,
                                      std::span<const std::uint8_t> payload);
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
