#include "sdk/device/typed.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "core/payload/codec.hpp"
#include "core/payload/param_tree.hpp"
#include "core/payload/types.hpp"
#include "core/schema/visit_type_id.hpp"
#include "sdk/device/client_errors.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/user/import_journal.hpp"

namespace kivo::sdk::device {

namespace {

namespace payload = core::payload;
namespace schema = core::schema;

constexpr std::string_view kTarget = "kivo_sdk::device";
constexpr std::string_view kStreamTarget = "kivo_client::stream";
constexpr std::string_view kHandModelPath = "calibration.hand_model_path";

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

bool schema_matches(const CapabilityEntry& entry, const TypeOps& ops) {
  return entry.schema_type_id == 0 || entry.schema_type_id == ops.id ||
         (ops.le_bytes && entry.payload_format == 2);
}

// The round trip of an operation goes to the entry it resolved: one lookup.
client::ResourceRef ref(const CapabilityEntry& entry) { return {entry.path, entry}; }

// Client failures past resolution: not-found names the caller's dotted path.
SdkError client_failure(client::ClientError e, std::string_view path) {
  if (e.kind() == client::ClientError::Kind::PathNotFound) {
    return SdkError::PathNotFound{std::string(path)};
  }
  return from_client_error(std::move(e));
}

// The schema check of a typed round trip; a mismatch names `key`.
SdkResult<void> check_schema(const CapabilityEntry& entry, std::string_view key,
                             const TypeOps& ops) {
  if (schema_matches(entry, ops)) return {};
  return std::unexpected(from_client_error(
      client::ClientError::schema_mismatch(std::string(key), ops.id, entry.schema_type_id)));
}

// Schema check, encode and one write to the resolved entry; `key` goes into
// a schema mismatch, `path` into a not-found error.
SdkResult<void> write_device(const TypedTarget& d, const CapabilityEntry& entry,
                             std::string_view key, std::string_view path, const TypeOps& ops,
                             const void* value) {
  KIVO_TRY(check_schema(entry, key, ops));
  auto bytes = ops.encode(value, entry.payload_format);
  if (!bytes) return std::unexpected(from_client_error(client::ClientError::serialize_error()));
  auto sent = d.device.backend().set(ref(entry), *bytes);
  if (!sent) return std::unexpected(client_failure(std::move(sent.error()), path));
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

SdkResult<void> get_core(const TypedTarget& d, std::string_view path, const TypeOps& ops,
                         void* out, const LookedUp* looked_up) {
  KIVO_INFO(kTarget, "[{}] GET {}", d.sn, path);
  KIVO_TRY(validate_param_path(path));
  warn_deprecated_param(d.sn, path);
  const std::string key = param_path_to_key(path);
  const auto entry = looked_up ? *looked_up : d.device.find_resource(key);
  if (!entry) {
    auto stored = d.store.get(path);
    if (!stored) return std::unexpected(SdkError::PathNotFound{std::string(path)});
    auto r = ops.from_param(*stored, out);
    if (!r) {
      return std::unexpected(internal_error::param_conversion(path, r.error().message()));
    }
    return {};
  }
  if (!resolved(*entry).can_get) {
    return std::unexpected(SdkError::AccessDenied{std::string(path), "GET"});
  }
  KIVO_TRY(check_schema(*entry, key, ops));
  auto bytes = d.device.backend().get(ref(*entry));
  if (!bytes) return std::unexpected(client_failure(std::move(bytes.error()), path));
  if (!ops.decode(*bytes, entry->payload_format, out)) {
    return std::unexpected(from_client_error(client::ClientError::deserialize_error()));
  }
  return {};
}

SdkResult<void> set_core(const TypedTarget& d, std::string_view path, const TypeOps& ops,
                         const void* value, const LookedUp* looked_up) {
  KIVO_INFO(kTarget, "[{}] SET {}", d.sn, path);
  KIVO_TRY(validate_param_path(path));
  warn_deprecated_param(d.sn, path);
  if (path == kHandModelPath) KIVO_TRY(d.store.check_hand_model_path_allowed());
  const std::string key = param_path_to_key(path);
  const auto entry = looked_up ? *looked_up : d.device.find_resource(key);
  if (!entry) {
    auto node = ops.to_param(value);
    if (!node) {
      return std::unexpected(internal_error::param_conversion(path, node.error().message()));
    }
    return d.store.set(path, std::move(*node));
  }
  if (!resolved(*entry).can_set) {
    return std::unexpected(SdkError::AccessDenied{std::string(path), "SET"});
  }
  return write_device(d, *entry, key, path, ops, value);
}

SdkResult<void> execute_action(const TypedTarget& d, std::string_view path) {
  KIVO_INFO(kTarget, "[{}] EXECUTE {}", d.sn, path);
  KIVO_TRY(validate_topic_path(path));
  const std::string key = fmt::format("/{}", path);
  const auto entry = d.device.find_resource(key);
  if (!entry) return std::unexpected(SdkError::PathNotFound{std::string(path)});
  if (!resolved(*entry).can_exec) {
    return std::unexpected(SdkError::AccessDenied{std::string(path), "ACTION"});
  }
  const bool value = true;
  return write_device(d, *entry, key, path, *type_ops_for(schema::PayloadTraits<bool>::id),
                      &value);
}

SdkResult<std::vector<std::uint8_t>> get_param_raw(const TypedTarget& d, std::string_view path,
                                                   const LookedUp* looked_up) {
  KIVO_TRY(validate_param_path(path));
  warn_deprecated_param(d.sn, path);
  auto entry = looked_up ? *looked_up : d.device.find_resource(param_path_to_key(path));
  if (!entry) return std::unexpected(SdkError::PathNotFound{std::string(path)});
  auto bytes = d.device.backend().get(ref(*entry));
  if (!bytes) return std::unexpected(client_failure(std::move(bytes.error()), path));
  return std::move(*bytes);
}

SdkResult<void> save_params(SdkParamStore& store) {
  const std::string user = KIVO_TRY(store.current_user_id());
  // A crashed import's parameter file goes in before this save replaces it.
  bundle::recover_interrupted_imports();
  return store.save(user);
}

SdkResult<void> set_raw(const TypedTarget& d, std::string_view path,
                        std::span<const std::uint8_t> payload, const LookedUp* looked_up) {
  KIVO_TRY(validate_param_path(path));
  warn_deprecated_param(d.sn, path);
  auto entry = looked_up ? *looked_up : d.device.find_resource(param_path_to_key(path));
  if (!entry) return std::unexpected(SdkError::PathNotFound{std::string(path)});
  auto sent = d.device.backend().set(ref(*entry), payload);
  if (!sent) return std::unexpected(client_failure(std::move(sent.error()), path));
  return {};
}

}  // namespace kivo::sdk::device
