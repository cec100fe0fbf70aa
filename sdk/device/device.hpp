#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "client/manager/device_entry.hpp"
#include "client/stream/device_stream.hpp"
#include "client/stream/publisher.hpp"
#include "client/stream/route.hpp"
#include "sdk/device/device_handle.hpp"
#include "sdk/device/publisher.hpp"
#include "sdk/device/raw_publisher.hpp"
#include "sdk/device/typed.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/hub/typed_subscription.hpp"
#include "sdk/log/device_log_task.hpp"
#include "sdk/params/param_store.hpp"
#include "sdk/resource/paths.hpp"

// The device handle with everything its typed members and its callers
// reach: the device client, the hub, publishers and the parameter store.
namespace kivo::sdk {

template <core::payload::StreamCodable T>
SdkResult<T> Device::get(std::string_view path) const {
  return device::get_typed<T>(target(), path);
}

template <core::payload::StreamCodable T>
SdkResult<void> Device::set(std::string_view path, const T& value) const {
  return device::set_typed<T>(target(), path, value);
}

template <core::payload::StreamCodable T>
SdkResult<TypedPublisher<T>> Device::open_publisher(std::string_view path) const {
  using Traits = core::schema::PayloadTraits<T>;
  auto core = open_payload_publisher(path, Traits::id, Traits::le_bytes);
  if (!core) return std::unexpected(std::move(core.error()));
  return TypedPublisher<T>(std::move(*core));
}

template <hub::SubscribablePayload T>
SdkResult<hub::TypedSubscription<T>> Device::subscribe(std::string_view path) const {
  auto raw = subscribe_raw(path, hub::payload_type<T>());
  if (!raw) return std::unexpected(std::move(raw.error()));
  return hub::TypedSubscription<T>(std::move(*raw));
}

template <class T>
std::shared_ptr<T> Device::handler_as(const client::DeviceEntry& client) {
  if (client.backend().backend_class() != &T::kBackendClass) return nullptr;
  return std::static_pointer_cast<T>(client.shared_backend());
}

}  // namespace kivo::sdk
