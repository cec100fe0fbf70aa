/*
 * Encodes a value, then sends the bytes through a raw publisher or on a device link stream. Both
 * sends check for an open route before they encode. Closing and dropping share `closed_`, so a
 * stream whose cancel `close` has queued is not cancelled again by the destructor.
 */
#include "client/stream/publisher.hpp"

#include "base/async.hpp"

namespace kivo::client::stream {

PayloadPublisher::PayloadPublisher(PublishRoute route, std::uint8_t format) : format_(format) {
  if (auto* link = std::get_if<LinkRoute>(&route)) {
    route_ = std::move(*link);
  } else {
    route_ = std::get<RawPublisher>(std::move(route));
  }
}

PayloadPublisher::~PayloadPublisher() {
  const auto* link = std::get_if<LinkRoute>(&route_);
  // A moved-from publisher holds `std::monostate`, so it queues nothing here.
  if (link && !closed_) send_stream_cancel(link->cancel, link->stream_id);
}

Result<void> PayloadPublisher::publish(ErasedPayload value) const {
  // Refusing `std::monostate` also keeps the `std::get` below from throwing after a move.
  if (closed_ || std::holds_alternative<std::monostate>(route_)) {
    return std::unexpected(ClientError::disconnected());
  }
  auto bytes = value.encoded(format_);
  if (!bytes) return std::unexpected(bytes.error());
  if (const auto* raw = std::get_if<RawPublisher>(&route_)) return raw->publish(*bytes);
  const auto& link = std::get<LinkRoute>(route_);
  return link.streams.publish_blocking(link.stream_id, *bytes);
}

asio::awaitable<Result<void>> PayloadPublisher::publish_async(ErasedPayload value) const {
  if (closed_ || std::holds_alternative<std::monostate>(route_)) {
    co_return std::unexpected(ClientError::disconnected());
  }
  auto bytes = value.encoded(format_);
  if (!bytes) co_return std::unexpected(bytes.error());
  if (const auto* raw = std::get_if<RawPublisher>(&route_)) {
    co_return co_await raw->publish_async(*bytes);
  }
  const auto& link = std::get<LinkRoute>(route_);
  // `bytes` lives in this coroutine's frame, so its data stays valid while the send is suspended.
  co_return co_await link.streams.publish(link.stream_id, *bytes);
}

Result<void> PayloadPublisher::close() {
  if (closed_) return {};
  if (auto* raw = std::get_if<RawPublisher>(&route_)) raw->close();
  if (auto* link = std::get_if<LinkRoute>(&route_)) {
    // Returning before `closed_` is set lets the caller try again; failing that, the destructor
    // still sends the cancel.
    if (!queue_stream_cancel(link->cancel, link->stream_id))
      return std::unexpected(ClientError::disconnected());
  }
  closed_ = true;
  return {};
}

}  // namespace kivo::client::stream
