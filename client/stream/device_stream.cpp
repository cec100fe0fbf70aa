/*
 * Gives a consumer one stream's values, by receiving or through a tap, and asks for the stream to
 * be cancelled when the handle is destroyed. Cancels travel as stream ids on a queue, apart from
 * the values. One way of queueing them only logs a failure, the other tells the caller whether the
 * id was queued.
 */
#include "client/stream/device_stream.hpp"

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace kivo::client::stream {
namespace {

constexpr std::string_view kTarget = "kivo_client::stream";

// Shared by recv and try_recv, so both report a channel error alike: nothing there yet becomes
// no_data, while closed and full count as disconnected.
Result<base::Bytes> map(std::expected<base::Bytes, base::ChannelError> got) {
  if (got) return std::move(*got);
  switch (got.error().kind()) {
    case base::ChannelErrorKind::Lagged:
      KIVO_WARN(kTarget, "Stream receiver lagged by {} messages", got.error().lagged());
      return std::unexpected(ClientError::lagged(got.error().lagged()));
    case base::ChannelErrorKind::Empty:
    case base::ChannelErrorKind::Timeout:
      return std::unexpected(ClientError::no_data());
    case base::ChannelErrorKind::Closed:
    case base::ChannelErrorKind::Full:
      return std::unexpected(ClientError::disconnected());
  }
  return std::unexpected(ClientError::disconnected());
}

// A tap that logs a lag met while handing over, as a receive does.
class LoggingTap final : public base::broadcast::Tap<base::Bytes> {
 public:
  explicit LoggingTap(std::shared_ptr<base::broadcast::Tap<base::Bytes>> inner)
      : inner_(std::move(inner)) {}
  void on_item(const base::Bytes& item) override { inner_->on_item(item); }
  void on_closed() noexcept override { inner_->on_closed(); }
  // The count is passed on after logging, so the inner tap still learns of the gap.
  void on_lagged(std::uint64_t n) override {
    KIVO_WARN(kTarget, "Stream receiver lagged by {} messages", n);
    inner_->on_lagged(n);
  }

 private:
  std::shared_ptr<base::broadcast::Tap<base::Bytes>> inner_;
};

// Takes the sender by value so that the coroutine owns it while suspended.
asio::awaitable<bool> send_cancel(CancelSender cancel, std::uint16_t stream_id) {
  auto sent = co_await cancel.send(stream_id);
  co_return sent.has_value();
}

}  // namespace

void send_stream_cancel(const CancelSender& cancel, std::uint16_t stream_id) {
  // The spawned task can outlive the caller's sender, for instance when a DeviceStream is being
  // destroyed, so it gets its own copy.
  CancelSender clone = cancel;
  // On a runtime thread the wait for room moves into a task, so the caller is not held up.
  if (auto* rt = base::Runtime::current()) {
    (void)rt->spawn(cancel_task(std::move(clone), stream_id));
    return;
  }
  if (!clone.send_blocking(stream_id)) {
    KIVO_DEBUG(kTarget, "Failed to send cancel for stream {} (no async context): {}", stream_id,
               "channel closed");
  }
}

bool queue_stream_cancel(const CancelSender& cancel, std::uint16_t stream_id) {
  auto* rt = base::Runtime::current();
  if (rt == nullptr) return cancel.send_blocking(stream_id).has_value();
  // Blocking the only thread would also stop the tasks that empty the queue, so a full queue gives
  // false at once.
  if (base::on_single_thread_runtime()) return cancel.try_send(stream_id).has_value();
  // In place on a worker: the runtime's other tasks (the cancel worker
  // among them) keep running while this one waits for room.
  auto sent = rt->block_on(send_cancel(cancel, stream_id));
  // The outer result says whether block_on ran the send to its end, the inner one whether the
  // channel took the id; both are needed.
  return sent && *sent;
}

DeviceStream::~DeviceStream() {
  // A moved-from handle has no sender and sends nothing.
  if (cancel_) send_stream_cancel(*cancel_, stream_id_);
}

asio::awaitable<Result<base::Bytes>> DeviceStream::recv() {
  co_return map(co_await receiver_.recv());
}

asio::awaitable<void> DeviceStream::ready() { return receiver_.ready(); }

Result<base::Bytes> DeviceStream::try_recv() { return map(receiver_.try_recv()); }

void DeviceStream::deliver_to(std::shared_ptr<base::broadcast::Tap<base::Bytes>> tap) {
  // Tapped values bypass map, so the wrapper does the lag logging that map does for receives.
  receiver_.into_tap(std::make_shared<LoggingTap>(std::move(tap)));
}

}  // namespace kivo::client::stream
