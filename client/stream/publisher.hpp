#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/runtime.hpp"
#include "client/error.hpp"
#include "client/stream/device_stream.hpp"
#include "client/stream/manager.hpp"
#include "client/stream/typed_payload.hpp"

namespace kivo::client::stream {

/// Sends values of T on a host-to-device stream of the device link, encoded
/// in the resource's payload format. Owns the stream: closing or dropping
/// it queues the stream's cancel once.
template <class T>
class TypedPublisher {
 public:
  TypedPublisher(StreamManager streams, CancelSender cancel, std::uint16_t stream_id,
                 std::uint8_t format)
      : streams_(std::in_place, std::move(streams)),
        cancel_(std::in_place, std::move(cancel)),
        stream_id_(stream_id),
        format_(format) {}
  TypedPublisher(TypedPublisher&& other) noexcept
      : streams_(std::move(other.streams_)),
        cancel_(std::exchange(other.cancel_, std::nullopt)),
        stream_id_(other.stream_id_),
        format_(other.format_),
        closed_(other.closed_) {}
  TypedPublisher& operator=(TypedPublisher&&) = delete;
  TypedPublisher(const TypedPublisher&) = delete;
  TypedPublisher& operator=(const TypedPublisher&) = delete;
  ~TypedPublisher() {
    if (cancel_ && !closed_) send_stream_cancel(*cancel_, stream_id_);
  }

  asio::awaitable<Result<void>> publish_async(const T& value) const {
    auto bytes = encode_typed_payload(value, format_);
    if (!bytes) co_return std::unexpected(bytes.error());
    co_return co_await streams_->publish(stream_id_, *bytes);
  }

  /// Blocking form; refused on a single-thread runtime's thread.
  Result<void> publish(const T& value) const {
    auto* rt = base::Runtime::current();
    auto& on = rt ? *rt : base::Runtime::background();
    auto done = on.block_on(publish_async(value));
    if (!done) {
      if (done.error() == base::BlockOnError::CurrentThreadRuntime) {
        return std::unexpected(ClientError::current_thread_runtime_not_supported());
      }
      return std::unexpected(ClientError::disconnected());
    }
    return std::move(*done);
  }

  /// Queues the stream's cancel; `Disconnected` (publisher stays open) when
  /// it cannot be queued. A single-thread runtime's thread never waits.
  Result<void> close() {
    if (closed_ || !cancel_) return {};
    auto* rt = base::Runtime::current();
    const bool queued = rt && !rt->is_multi_thread()
                            ? cancel_->try_send(stream_id_).has_value()
                            : cancel_->send_blocking(stream_id_).has_value();
    if (!queued) return std::unexpected(ClientError::disconnected());
    closed_ = true;
    return {};
  }

  std::uint16_t stream_id() const { return stream_id_; }

 private:
  std::optional<StreamManager> streams_;
  std::optional<CancelSender> cancel_;
  std::uint16_t stream_id_;
  std::uint8_t format_;
  bool closed_ = false;
};

}  // namespace kivo::client::stream
