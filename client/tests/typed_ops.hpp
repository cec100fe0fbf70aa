#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "client/device/capability.hpp"
#include "client/manager/device_manager.hpp"
#include "client/stream/publisher.hpp"
#include "client/stream/typed_payload.hpp"
#include "core/schema/visit_type_id.hpp"

/// Typed SET and PUBLISH of one value type over the client's raw operations,
/// the way the SDK's typed operations use them: the resource's schema check,
/// then the value encoded in the resource's payload format.
namespace kivo::client::testing {

/// The record of the resource at `path` when it takes values of T.
template <class T>
Result<const CapabilityEntry*> typed_record(const Resource& resource) {
  if (!resource) return std::unexpected(ClientError::path_not_found(std::string(resource.path())));
  using Traits = core::schema::PayloadTraits<T>;
  const CapabilityEntry* record = resource.record();
  if (!schema_accepts(*record, Traits::id, Traits::le_bytes)) {
    return std::unexpected(ClientError::schema_mismatch(std::string(resource.path()), Traits::id,
                                                        record->schema_type_id));
  }
  return record;
}

template <class T>
Result<void> set_typed(const DeviceEntry& device, std::string_view path, const T& value) {
  const Resource resource = device.lookup(path);
  const auto* record = KIVO_TRY(typed_record<T>(resource));
  auto bytes = KIVO_TRY(stream::encode_typed_payload(value, record->payload_format));
  return DeviceManager::set_raw(device, resource, bytes);
}

template <class T>
Result<stream::TypedPublisher<T>> publish_typed(const DeviceEntry& device, std::string_view path) {
  const Resource resource = device.lookup(path);
  const auto* record = KIVO_TRY(typed_record<T>(resource));
  auto route = KIVO_TRY(DeviceManager::open_publish(device, resource));
  return stream::TypedPublisher<T>(std::move(route), record->payload_format);
}

}  // namespace kivo::client::testing
