#include "client/backend.hpp"

#include "client/device/time_sync.hpp"

namespace kivo::client {

Result<stream::PublishRoute> DeviceBackend::open_publish(const ResourceRef& /*resource*/) {
  return std::unexpected(ClientError::worded_as_protocol(
      ClientError::Kind::Unsupported,
      "Typed publish not supported on CppNative backend, use publish_raw() instead"));
}

Result<stream::RawPublisher> DeviceBackend::open_raw_publisher(std::string_view /*path*/) {
  return std::unexpected(ClientError::worded_as_protocol(
      ClientError::Kind::Unsupported, "publish_raw only supported on Zenoh backend"));
}

Result<void> DeviceBackend::publish(std::string_view /*path*/,
                                    std::span<const std::uint8_t> /*value*/) {
  return std::unexpected(ClientError::unsupported("raw publish"));
}

ClientError time_sync_unsupported() {
  return ClientError::unsupported("sync_time is not supported on CppNative backend");
}

Result<TimeSyncResult> DeviceBackend::sync_time_blocking() {
  return std::unexpected(time_sync_unsupported());
}

}  // namespace kivo::client
