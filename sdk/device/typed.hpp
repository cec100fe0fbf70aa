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
#include "sdk/device/paths.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/params/param_store.hpp"

namespace kivo::sdk::device {

/// What a typed operation works on: the device's name in logs, the device
/// client's device (one catalogue lookup per operation, then one round trip
/// on its backend) and the SDK parameter store behind it.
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

/// What the device's catalogue holds for a path its caller already looked
/// up (with one leading '/' ignored and '.' read as '/'): its entry, or none.
/// Given to a typed operation, it stands for the operation's own lookup.
using LookedUp = std::optional<CapabilityEntry>;

/// The shared steps of typed GET and SET; `looked_up`, when given, is the
/// catalogue's answer for `path`.
[[nodiscard]] SdkResult<void> get_core(const TypedTarget& d, std::string_view path,
                                       const TypeOps& ops, void* out,
                                       const LookedUp* looked_up = nullptr);
[[nodiscard]] SdkResult<void> set_core(const TypedTarget& d, std::string_view path,
                                       const TypeOps& ops, const void* value,
                                       const LookedUp* looked_up = nullptr);

/// The payload of a declared resource in its own format: no access check,
/// no store fallback.
[[nodiscard]] SdkResult<std::vector<std::uint8_t>> get_param_raw(
    const TypedTarget& d, std::string_view path, const LookedUp* looked_up = nullptr);

/// Saves the device's parameters to the current user's file; refused when
/// the user changes meanwhile.
[[nodiscard]] SdkResult<void> save_params(SdkParamStore& store);

/// Writes bytes as they are to a declared resource: no access or type check.
[[nodiscard]] SdkResult<void> set_raw(const TypedTarget& d, std::string_view path,
                                      std::span<const std::uint8_t> payload,
                                      const LookedUp* looked_up = nullptr);

/// Triggers the action at a slash path by writing true to it.
[[nodiscard]] SdkResult<void> execute_action(const TypedTarget& d, std::string_view path);

template <core::payload::StreamCodable T>
[[nodiscard]] SdkResult<T> get_typed(const TypedTarget& d, std::string_view path,
                                     const LookedUp* looked_up = nullptr) {
  const TypeOps* ops = type_ops_for(core::schema::PayloadTraits<T>::id);
  T out{};
  auto r = get_core(d, path, *ops, &out, looked_up);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

template <core::payload::StreamCodable T>
[[nodiscard]] SdkResult<void> set_typed(const TypedTarget& d, std::string_view path,
                                        const T& value, const LookedUp* looked_up = nullptr) {
  return set_core(d, path, *type_ops_for(core::schema::PayloadTraits<T>::id), &value, looked_up);
}

}  // namespace kivo::sdk::device
