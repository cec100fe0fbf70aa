#include "sdk/device/typed.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "client/manager/device_manager.hpp"
#include "client/resource_path.hpp"
#include "core/payload/codec.hpp"
#include "core/payload/format.hpp"
#include "core/payload/param_tree.hpp"
#include "core/payload/types.hpp"
#include "core/schema/visit_type_id.hpp"
#include "sdk/error/client_errors.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/user/import_journal.hpp"
#include "sdk/user/registry.hpp"
#include "sdk/user/user_operations.hpp"

namespace kivo::sdk::device {

namespace {

namespace payload = core::payload;
namespace schema = core::schema;

constexpr std::string_view kTarget = "kivo_sdk::device";
constexpr std::string_view kStreamTarget = "kivo_client::stream";

template <class T>
std::expected<void, payload::TypedDecodeError> decode_as(std::span<const std::uint8_t> bytes,
                                                         std::uint8_t format, void* out) {
  // Reads accept 2 as the byte form only; any other unknown byte is postcard.
  const std::uint8_t f = format <= 2 ? format : 0;
  auto v = payload::decode_typed_payload<T>(bytes, f);
  if (!v) {
    switch (v.error().format) {
      case payload::PayloadFormat::Json:
        KIVO_DEBUG(kStreamTarget, "JSON deserialize error: {}", v.error().cause);
        break;
      case payload::PayloadFormat::LeBytes:
        KIVO_DEBUG(kStreamTarget, "LE bytes deserialize error: {}", v.error().cause);
        break;
      case payload::PayloadFormat::Postcard:
        break;
    }
    return std::unexpected(std::move(v).error());
  }
  *static_cast<T*>(out) = std::move(*v);
  return {};
}

template <class T>
std::expected<void, payload::ParamError> from_param_as(const ParamValue& node, void* out) {
  auto v = payload::from_param_value<T>(node);
  if (!v) return std::unexpected(std::move(v).error());
  *static_cast<T*>(out) = std::move(*v);
  return {};
}

template <class T>
std::optional<std::vector<std::uint8_t>> encode_as(const void* value, std::uint8_t format) {
  auto v = payload::encode_typed_payload<T>(*static_cast<const T*>(value), format);
  if (!v) return std::nullopt;
  return std::move(*v);
}

template <class T>
std::expected<ParamValue, payload::ParamWriteError> to_param_as(const void* value) {
  return payload::to_param_value<T>(*static_cast<const T*>(value));
}

template <class T>
constexpr TypeOps make_ops() {
  return TypeOps{schema::PayloadTraits<T>::id,
                 schema::PayloadTraits<T>::le_bytes,
                 &decode_as<T>,
                 &from_param_as<T>,
                 &encode_as<T>,
                 &to_param_as<T>};
}

template <class T>
inline constexpr TypeOps kOps = make_ops<T>();

using client::DeviceManager;

// The schema check of a typed round trip; a mismatch names `key`.
SdkResult<void> check_schema(const resource::CapabilityEntry& entry, std::string_view key,
                             const TypeOps& ops) {
  if (client::schema_accepts(entry, ops.id, ops.le_bytes)) return {};
  return std::unexpected(from_client_error(
      client::ClientError::schema_mismatch(std::string(key), ops.id, entry.schema_type_id)));
}

// Schema check, encode and one write to the resolved resource (found); `key`
// goes into a schema mismatch, `path` into a not-found error.
SdkResult<void> write_device(const TypedTarget& d, const client::Resource& resource,
                             std::string_view key, std::string_view path, const TypeOps& ops,
                             const void* value) {
  const resource::CapabilityEntry& entry = *resource.record();
  KIVO_TRY(check_schema(entry, key, ops));
  auto bytes = ops.encode(value, entry.payload_format);
  if (!bytes) return std::unexpected(from_client_error(client::ClientError::serialize_error()));
  auto sent = DeviceManager::set_raw(d.device, resource, *bytes);
  if (!sent) return std::unexpected(from_client_error_at(std::move(sent.error()), path));
  return {};
}

}  // namespace

const TypeOps* type_ops_for(schema::SchemaTypeId id) {
  auto r = schema::visit_type_id(id, []<class T>(std::type_identity<T>) -> const TypeOps* {
    if constexpr (payload::StreamCodable<T>) {
      return &kOps<T>;
    } else {
      return nullptr;
    }
  });
  return r ? *r : nullptr;
}

ParamResource resolve_param(const client::DeviceEntry& device, std::string_view path) {
  const std::string key = resource::param_path_to_key(client::strip_leading_slash(path));
  return ParamResource{std::string(path), resource::validate_param_path(path), device.lookup(key)};
}

SdkResult<void> check_connected(const client::DeviceEntry& device) {
  if (!device.is_connected()) return std::unexpected(SdkError::Disconnected{});
  return {};
}

SdkResult<void> get_core(const TypedTarget& d, const ParamResource& r, const TypeOps& ops,
                         void* out) {
  const std::string_view path = r.path;
  KIVO_INFO(kTarget, "[{}] GET {}", d.sn, path);
  KIVO_TRY(r.valid);
  resource::warn_deprecated_param(d.sn, path);
  if (!r.resource) {
    KIVO_TRY(check_connected(d.device));
    auto stored = d.store.get(path);
    if (!stored) return std::unexpected(SdkError::PathNotFound{std::string(path)});
    auto converted = ops.from_param(*stored, out);
    if (!converted) {
      return std::unexpected(internal_error::param_conversion(path, converted.error().message()));
    }
    return {};
  }
  const resource::CapabilityEntry& entry = *r.resource.record();
  if (!resource::resolved(entry).can_get) {
    return std::unexpected(SdkError::AccessDenied{std::string(path), "GET"});
  }
  KIVO_TRY(check_schema(entry, r.resource.path(), ops));
  auto bytes = DeviceManager::get_raw(d.device, r.resource);
  if (!bytes) return std::unexpected(from_client_error_at(std::move(bytes.error()), path));
  if (!ops.decode(*bytes, entry.payload_format, out)) {
    return std::unexpected(from_client_error(client::ClientError::deserialize_error()));
  }
  return {};
}

SdkResult<void> get_core(const TypedTarget& d, std::string_view path, const TypeOps& ops,
                         void* out) {
  return get_core(d, resolve_param(d.device, path), ops, out);
}

SdkResult<void> set_core(const TypedTarget& d, const ParamResource& r, const TypeOps& ops,
                         const void* value) {
  const std::string_view path = r.path;
  KIVO_INFO(kTarget, "[{}] SET {}", d.sn, path);
  KIVO_TRY(r.valid);
  resource::warn_deprecated_param(d.sn, path);
  KIVO_TRY(d.store.check_user_may_set(path));
  if (!r.resource) {
    KIVO_TRY(check_connected(d.device));
    auto node = ops.to_param(value);
    if (!node) {
      return std::unexpected(internal_error::param_conversion(path, node.error().message()));
    }
    return d.store.set(path, std::move(*node));
  }
  if (!resource::resolved(*r.resource.record()).can_set) {
    return std::unexpected(SdkError::AccessDenied{std::string(path), "SET"});
  }
  return write_device(d, r.resource, r.resource.path(), path, ops, value);
}

SdkResult<void> set_core(const TypedTarget& d, std::string_view path, const TypeOps& ops,
                         const void* value) {
  return set_core(d, resolve_param(d.device, path), ops, value);
}

SdkResult<void> execute_action(const TypedTarget& d, std::string_view path) {
  KIVO_INFO(kTarget, "[{}] EXECUTE {}", d.sn, path);
  KIVO_TRY(resource::validate_topic_path(path));
  // The backend is given the catalogue's own path; a mismatch names the slash form.
  const auto resource = d.device.lookup(path);
  if (!resource) return std::unexpected(SdkError::PathNotFound{std::string(path)});
  if (!resource::resolved(*resource.record()).can_exec) {
    return std::unexpected(SdkError::AccessDenied{std::string(path), "ACTION"});
  }
  const bool value = true;
  return write_device(d, resource, fmt::format("/{}", path), path,
                      *type_ops_for(schema::PayloadTraits<bool>::id), &value);
}

SdkResult<std::vector<std::uint8_t>> get_param_raw(const TypedTarget& d, const ParamResource& r) {
  KIVO_TRY(r.valid);
  resource::warn_deprecated_param(d.sn, r.path);
  if (!r.resource) return std::unexpected(SdkError::PathNotFound{r.path});
  auto bytes = DeviceManager::get_raw(d.device, r.resource);
  if (!bytes) return std::unexpected(from_client_error_at(std::move(bytes.error()), r.path));
  return std::move(*bytes);
}

SdkResult<std::vector<std::uint8_t>> get_param_raw(const TypedTarget& d, std::string_view path) {
  return get_param_raw(d, resolve_param(d.device, path));
}

SdkResult<void> save_params(SdkParamStore& store) {
  auto current = store.current_user_id();
  // The store has had no user since its connect: say what keeps it away.
  if (!current) return std::unexpected(user::user_unavailable());
  const std::string user = std::move(*current);
  // A crashed import's parameter file goes in before this save replaces it.
  bundle::recover_interrupted_imports();
  return user::save_params_of_user(store, user);
}

SdkResult<void> set_raw(const TypedTarget& d, const ParamResource& r,
                        std::span<const std::uint8_t> payload) {
  KIVO_TRY(r.valid);
  resource::warn_deprecated_param(d.sn, r.path);
  if (!r.resource) return std::unexpected(SdkError::PathNotFound{r.path});
  auto sent = DeviceManager::set_raw(d.device, r.resource, payload);
  if (!sent) return std::unexpected(from_client_error_at(std::move(sent.error()), r.path));
  return {};
}

SdkResult<void> set_raw(const TypedTarget& d, std::string_view path,
                        std::span<const std::uint8_t> payload) {
  return set_raw(d, resolve_param(d.device, path), payload);
}

}  // namespace kivo::sdk::device
