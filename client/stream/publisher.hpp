#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include "base/awaitable.hpp"
#include "base/runtime.hpp"
#include "client/error.hpp"
#include "client/stream/device_stream.hpp"
#include "client/stream/manager.hpp"
#include "client/stream/raw_publisher.hpp"
#include "client/stream/route.hpp"
#include "client/stream/typed_payload.hpp"

namespace kivo::client::stream {

/// The untyped core of a typed publisher: the route, the payload format and
/// the closed mark; each send brings its value's encoder. Sends through a
/// raw publisher (network-reached devices) or on a host-to-device stream of
/// the device link, which it owns: closing or dropping it queues the
/// stream's cancel once.
class PayloadPublisher {
 public:
  /// Link route.
  PayloadPublisher(StreamManager streams, CancelSender cancel, std::uint16_t stream_id,
                   std::uint8_t format)
      : route_(LinkRoute{std::move(streams), std::move(cancel), stream_id}), format_(format) {}
  /// Raw route.
  PayloadPublisher(RawPublisher raw, std::uint8_t format)
      : route_(std::move(raw)), format_(format) {}
  /// Whichever route a backend opened.
  PayloadPublisher(PublishRoute route, std::uint8_t format);
  PayloadPublisher(PayloadPublisher&& other) noexcept
      : route_(std::exchange(other.route_, std::monostate{})),
        format_(other.format_),
        closed_(other.closed_) {}
  PayloadPublisher& operator=(PayloadPublisher&&) = delete;
  PayloadPublisher(const PayloadPublisher&) = delete;
  PayloadPublisher& operator=(const PayloadPublisher&) = delete;
  ~PayloadPublisher();

  /// Blocking. Link route: refused on a single-thread runtime's thread.
  /// After a successful close: `Disconnected`, nothing encoded or sent (the
  /// stream id may already be cancelled on the device and handed out again).
  [[nodiscard]] Result<void> publish(ErasedPayload value) const;
  base::Awaitable<Result<void>> publish_async(ErasedPayload value) const;

  /// Link route: queues the stream's cancel, `Disconnected` (publisher stays
  /// open) when it cannot be queued; a single-thread runtime's thread never
  /// waits for room. Raw route: closes the raw publisher.
  [[nodiscard]] Result<void> close();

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

/// Sends values of T to one resource, encoded in the resource's payload
/// format; everything but the encoding is `PayloadPublisher`'s.
template <class T>
class TypedPublisher {
 public:
  /// Link route.
  TypedPublisher(StreamManager streams, CancelSender cancel, std::uint16_t stream_id,
                 std::uint8_t format)
      : core_(std::move(streams), std::move(cancel), stream_id, format) {}
  /// Raw route.
  TypedPublisher(RawPublisher raw, std::uint8_t format) : core_(std::move(raw), format) {}
  /// Whichever route a backend opened.
  TypedPublisher(PublishRoute route, std::uint8_t format) : core_(std::move(route), format) {}

  /// As `PayloadPublisher::publish`.
  [[nodiscard]] Result<void> publish(const T& value) const {
    return core_.publish(erase_payload(value));
  }
  /// `value` must outlive the returned wait.
  base::AwaitableIn<Result<void>, T> publish_async(const T& value) const {
    return core_.publish_async(erase_payload(value));
  }
  [[nodiscard]] Result<void> close() { return core_.close(); }
  std::uint16_t stream_id() const { return core_.stream_id(); }
  /// The untyped core, to be moved out for an untyped owner.
  PayloadPublisher& payload() { return core_; }

 private:
  PayloadPublisher core_;
};

}  // namespace kivo::client::stream
