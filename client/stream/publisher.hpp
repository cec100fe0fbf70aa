#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/runtime.hpp"
#include "client/error.hpp"
#include "client/stream/device_stream.hpp"
#include "client/stream/manager.hpp"
#include "client/stream/raw_publisher.hpp"
#include "client/stream/route.hpp"
#include "client/stream/typed_payload.hpp"

namespace kivo::client::stream {

/// Sends values of T to one resource, encoded in the resource's payload
/// format: through a raw publisher (network-reached devices) or on a
/// host-to-device stream of the device link, which it owns: closing or
/// dropping it queues the stream's cancel once.
template <class T>
class TypedPublisher {
 public:
  /// Link route.
  TypedPublisher(StreamManager streams, CancelSender cancel, std::uint16_t stream_id,
                 std::uint8_t format)
      : route_(LinkRoute{std::move(streams), std::move(cancel), stream_id}), format_(format) {}
  /// Raw route.
  TypedPublisher(RawPublisher raw, std::uint8_t format) : route_(std::move(raw)), format_(format) {}
  /// Whichever route a backend opened.
  TypedPublisher(PublishRoute route, std::uint8_t format) : format_(format) {
    if (auto* link = std::get_if<LinkRoute>(&route)) {
      route_ = std::move(*link);
    } else {
      route_ = std::get<RawPublisher>(std::move(route));
    }
  }
  TypedPublisher(TypedPublisher&& other) noexcept
      : route_(std::exchange(other.route_, std::monostate{})),
        format_(other.format_),
        closed_(other.closed_) {}
  TypedPublisher& operator=(TypedPublisher&&) = delete;
  TypedPublisher(const TypedPublisher&) = delete;
  TypedPublisher& operator=(const TypedPublisher&) = delete;
  ~TypedPublisher() {
    const auto* link = std::get_if<LinkRoute>(&route_);
    if (link && !closed_) send_stream_cancel(link->cancel, link->stream_id);
  }

  /// Blocking. Link route: refused on a single-thread runtime's thread.
  /// After a successful close: `Disconnected`, nothing sent (the stream id
  /// may already be cancelled on the device and handed out again).
  [[nodiscard]] Result<void> publish(const T& value) const {
    if (closed_ || std::holds_alternative<std::monostate>(route_)) {
      return std::unexpected(ClientError::disconnected());
    }
    auto bytes = encode_typed_payload(value, format_);
    if (!bytes) return std::unexpected(bytes.error());
    if (const auto* raw = std::get_if<RawPublisher>(&route_)) return raw->publish(*bytes);
    const auto& link = std::get<LinkRoute>(route_);
    return link.streams.publish_blocking(link.stream_id, *bytes);
  }

  asio::awaitable<Result<void>> publish_async(const T& value) const {
    if (closed_ || std::holds_alternative<std::monostate>(route_)) {
      co_return std::unexpected(ClientError::disconnected());
    }
    auto bytes = encode_typed_payload(value, format_);
    if (!bytes) co_return std::unexpected(bytes.error());
    if (const auto* raw = std::get_if<RawPublisher>(&route_)) {
      co_return co_await raw->publish_async(*bytes);
    }
    const auto& link = std::get<LinkRoute>(route_);
    co_return co_await link.streams.publish(link.stream_id, *bytes);
  }

  /// Link route: queues the stream's cancel, `Disconnected` (publisher stays
  /// open) when it cannot be queued; a single-thread runtime's thread never
  /// waits for room. Raw route: closes the raw publisher.
  [[nodiscard]] Result<void> close() {
    if (closed_) return {};
    if (auto* raw = std::get_if<RawPublisher>(&route_)) raw->close();
    if (auto* link = std::get_if<LinkRoute>(&route_)) {
      if (!queue_stream_cancel(link->cancel, link->stream_id))
        return std::unexpected(ClientError::disconnected());
    }
    closed_ = true;
    return {};
  }

  /// Link route: the stream's id; 0 otherwise.
  std::uint16_t stream_id() const {
    const auto* link = std::get_if<LinkRoute>(&route_);
    return link ? link->stream_id : 0;
  }

 private:
  /// `std::monostate` once moved from.
  std::variant<std::monostate, RawPublisher, LinkRoute> route_;
  std::uint8_t format_;
  bool closed_ = false;
};

}  // namespace kivo::client::stream
