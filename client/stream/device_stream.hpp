#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/awaitable.hpp"
#include "base/bytes.hpp"
#include "client/error.hpp"
#include "client/stream/manager.hpp"

namespace kivo::client::stream {

/// Queues `stream_id` for cancelling without waiting for the device: from a
/// runtime thread through a spawned task, elsewhere by a blocking send.
/// Failures are only logged.
void send_stream_cancel(const CancelSender& cancel, std::uint16_t stream_id);

/// Queues `stream_id` for cancelling before returning: waits for room on a
/// plain thread and (in place) on a multi-thread runtime's thread, never on
/// a single-thread runtime's thread. False when it could not be queued.
[[nodiscard]] bool queue_stream_cancel(const CancelSender& cancel, std::uint16_t stream_id);

/// One subscription to a device stream: hands out its values in order and
/// asks for the stream to be cancelled when dropped. Used by one consumer.
class DeviceStream {
 public:
  DeviceStream(StreamReceiver receiver, CancelSender cancel, std::uint16_t stream_id)
      : receiver_(std::move(receiver)), cancel_(std::move(cancel)), stream_id_(stream_id) {}
  ~DeviceStream();
  DeviceStream(DeviceStream&& other) noexcept
      : receiver_(std::move(other.receiver_)),
        cancel_(std::exchange(other.cancel_, std::nullopt)),
        stream_id_(other.stream_id_) {}
  DeviceStream& operator=(DeviceStream&&) = delete;
  DeviceStream(const DeviceStream&) = delete;
  DeviceStream& operator=(const DeviceStream&) = delete;

  /// The next value; `Disconnected` once the producer is gone, `Lagged`
  /// when values were overwritten before this consumer took them.
  base::Awaitable<Result<base::Bytes>> recv();
  /// Waits until `try_recv` has something to give, taking nothing: safe to
  /// race against other waits (`recv` is not).
  base::Awaitable<void> ready();
  /// As `recv`, without waiting: `NoData` when nothing is there.
  Result<base::Bytes> try_recv();
  /// Hands every value to `tap` on the thread that receives it from the
  /// device instead of queueing it: what is queued now first (a lag met
  /// there logged as `recv` logs it), then each value as it comes, then the
  /// end. `recv` and `try_recv` take nothing afterwards.
  void deliver_to(std::shared_ptr<base::broadcast::Tap<base::Bytes>> tap);

  std::uint16_t stream_id() const { return stream_id_; }

 private:
  StreamReceiver receiver_;
  std::optional<CancelSender> cancel_;
  std::uint16_t stream_id_;
};

}  // namespace kivo::client::stream
