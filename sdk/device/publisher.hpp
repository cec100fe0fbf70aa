#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "base/awaitable.hpp"
#include "client/stream/publisher.hpp"
#include "client/stream/typed_payload.hpp"
#include "core/payload/types.hpp"
#include "sdk/device/raw_publisher.hpp"
#include "sdk/error/client_errors.hpp"
#include "sdk/error/sdk_error.hpp"

namespace kivo::sdk {

/// The untyped core of `TypedPublisher`: sends values to one device topic,
/// each encoded by the encoder it comes with in the resource's payload
/// format: on a host-to-device stream of the device link, which it owns
/// (closing or dropping it cancels the stream once), or as one sample per
/// value through the network backend's publisher of the topic. Used by one
/// caller at a time (the Python record guards it with its lock).
class PayloadPublisher {
 public:
  /// Device link.
  explicit PayloadPublisher(client::stream::PayloadPublisher link)
      : route_(std::in_place_index<0>, std::move(link)) {}
  /// Network: nothing reaches the network before the first send.
  PayloadPublisher(std::unique_ptr<device::RawPublisherOps> network, std::uint8_t format)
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
  /// The value must outlive the wait.
  base::Awaitable<SdkResult<void>> send(client::stream::ErasedPayload value) const;

  /// `send`, blocking the caller. On the device link a thread that drives a
  /// single-thread runtime (a callback thread) is refused with "Internal
  /// error: Sync API not supported in current-thread runtime. Please use
  /// async API instead.", nothing sent.
  [[nodiscard]] SdkResult<void> send_blocking(client::stream::ErasedPayload value) const;

  /// Marks the publisher closed; on the device link queues the stream's
  /// cancel, "Device disconnected" (still open) when it cannot be queued. A
  /// single-thread runtime's thread only tries. Repeating it does nothing.
  [[nodiscard]] SdkResult<void> close();

 private:
  struct NetworkRoute {
    std::unique_ptr<device::RawPublisherOps> publisher;
    std::uint8_t format = 0;
    bool closed = false;
  };

  static SdkResult<void> network_send(const NetworkRoute& route,
                                      client::stream::ErasedPayload value);

  std::variant<client::stream::PayloadPublisher, NetworkRoute> route_;
};

/// Sends values of T to one device topic; everything but the encoding is
/// `PayloadPublisher`'s.
template <core::payload::StreamCodable T>
class TypedPublisher {
 public:
  /// Device link.
  explicit TypedPublisher(client::stream::TypedPublisher<T> link)
      : core_(std::move(link.payload())) {}
  /// An untyped core opened for T's payload type.
  explicit TypedPublisher(PayloadPublisher core) : core_(std::move(core)) {}
  /// Network: nothing reaches the network before the first send.
  TypedPublisher(std::unique_ptr<device::RawPublisherOps> network, std::uint8_t format)
      : core_(std::move(network), format) {}

  std::uint16_t stream_id() const { return core_.stream_id(); }

  /// As `PayloadPublisher::send`.
  base::AwaitableIn<SdkResult<void>, T> send(T value) const {
    co_return co_await core_.send(client::stream::erase_payload(value));
  }
  /// As `PayloadPublisher::send_blocking`.
  [[nodiscard]] SdkResult<void> send_blocking(const T& value) const {
    return core_.send_blocking(client::stream::erase_payload(value));
  }
  /// As `PayloadPublisher::close`.
  [[nodiscard]] SdkResult<void> close() { return core_.close(); }
  /// The untyped core, to be moved out for an untyped owner.
  PayloadPublisher& payload() { return core_; }

 private:
  PayloadPublisher core_;
};

}  // namespace kivo::sdk
