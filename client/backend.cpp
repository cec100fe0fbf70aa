#include "client/backend.hpp"

namespace kivo::client {

Result<stream::PublishRoute> DeviceBackend::open_publish(const ResourceRef& /*resource*/) {
  return std::unexpected(ClientError::protocol(
      "Typed publish not supported on CppNative backend, use publish_raw() instead"));
}

Result<stream::RawPublisher> DeviceBackend::open_raw_publisher(std::string_view /*path*/) {
  return std::unexpected(ClientError::protocol("publish_raw only supported on Zenoh backend"));
}

Result<void> DeviceBackend::publish(std::string_view /*path*/,
                                    std::span<const std::uint8_t> /*value*/) {
  return std::unexpected(ClientError::unsupported("raw publish"));
}

}  // namespace kivo::client
