#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "client/stream/publisher.hpp"
#include "client/stream/typed_payload.hpp"
#include "core/payload/types.hpp"
#include "sdk/device/client_device.hpp"
#include "sdk/device/client_errors.hpp"
#include "sdk/error/sdk_error.hpp"

namespace kivo::sdk {

/// Sends values of T to one device topic, encoded in the resource's payload
/// format: on a host-to-device stream of the device link, which it owns
/// (closing or dropping it cancels the stream once), or as one sample per
/// value through the network backend's publisher of the topic. Used by one
/// caller at a time (the Python record guards it with its lock).
template <core::payload::StreamCodable T>
class TypedPublisher {
 public:
  /// Device link.
  explicit TypedPublisher(client::stream::TypedPublisher<T> link)
      : route_(std::in_place_index<0>, std::move(link)) {}
  /// Network: nothing reaches the network before the first send.
  TypedPublisher(std::unique_ptr<device::RawPublisherOps> network, std::uint8_t format)
      : route_(std::in_place_index<1>, NetworkRoute{std::move(network), format}) {}

  /// The device-assigned stream id on the device link; 0 on the network.
  std::uint16_t stream_id() const {
    const auto* link = std::get_if<0>(&route_);
    return link ? link->stream_id() : 0;
  }

  /// Encodes `value` and hands it to the link (fragmented past one frame)
  /// or puts it as one sample; ends once the link took it, without waiting
  /// for the device. "Serialization error" when the format has no form for
  /// it, nothing sent; "Device disconnected" after `close`, nothing sent.
  asio::awaitable<SdkResult<void>> send(T value) const {
    if (const auto* link = std::get_if<0>(&route_)) {
      auto sent = co_await link->publish_async(value);
      if (!sent) co_return std::unexpected(from_client_error(std::move(sent.error())));
      co_return SdkResult<void>{};
    }
    co_return network_send(std::get<1>(route_), value);
  }

  /// `send`, blocking the caller. On the device link a thread that drives a
  /// single-thread runtime (a callback thread) is refused with "Internal
  /// error: Sync API not supported in current-thread runtime. Please use
  /// async API instead.", nothing sent.
  [[nodiscard]] SdkResult<void> send_blocking(const T& value) const {
    if (const auto* link = std::get_if<0>(&route_)) {
      return map_client_result(link->publish(value));
    }
    return network_send(std::get<1>(route_), value);
  }

  /// Marks the publisher closed; on the device link queues the stream's
  /// cancel, "Device disconnected" (still open) when it cannot be queued. A
  /// single-thread runtime's thread only tries. Repeating it does nothing.
  [[nodiscard]] SdkResult<void> close() {
    if (auto* link = std::get_if<0>(&route_)) return map_client_result(link->close());
    std::get<1>(route_).closed = true;
    return {};
  }

 private:
  struct NetworkRoute {
    std::unique_ptr<device::RawPublisherOps> publisher;
    std::uint8_t format = 0;
    bool closed = false;
  };

  static SdkResult<void> network_send(const NetworkRoute& route, const T& value) {
    auto bytes = client::stream::encode_typed_payload(value, route.format);
    if (!bytes) return std::unexpected(from_client_error(std::move(bytes.error())));
    if (route.closed) return std::unexpected(SdkError(SdkError::Disconnected{}));
    return map_client_result(route.publisher->publish(*bytes));
  }

  std::variant<client::stream::TypedPublisher<T>, NetworkRoute> route_;
};

}  // namespace kivo::sdk
