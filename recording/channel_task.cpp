#include "recording/channel_task.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.hpp"

namespace kivo::recording {

namespace {

constexpr std::string_view kTarget = "kivo_recording::recorder";

using Guarded = std::variant<NextFrame, std::exception_ptr>;

// `||` waits for the first branch that succeeds: a source that throws must
// still win the race, so its exception travels as a value and is rethrown.
asio::awaitable<Guarded> guarded_next(RecordingSource& source) {
  try {
    co_return Guarded(co_await source.next_frame());
  } catch (...) {
    co_return Guarded(std::current_exception());
  }
}

}  // namespace

asio::awaitable<RecordingResult<void>> channel_recorder_task(
    std::unique_ptr<RecordingSource> source, base::mpsc::Sender<RecordedFrame> frame_tx,
    std::shared_ptr<const std::atomic<bool>> paused, base::CancellationToken stop,
    std::uint16_t channel_id, const Clock* clock) {
  using namespace asio::experimental::awaitable_operators;
  std::uint32_t consecutive_errors = 0;
  for (;;) {
    // A stop that is already due wins over a frame that is ready too.
    if (stop.is_cancelled()) {
      KIVO_DEBUG(kTarget, "Stop requested, canceling channel recorder channel_id={}", channel_id);
      break;
    }
    auto next = source->try_next_frame();
    if (!next) {
      // The losing branch is cancelled before this returns; a cancelled
      // next_frame has taken nothing from its subscription.
      auto raced = co_await (stop.cancelled() || guarded_next(*source));
      if (raced.index() == 0) {
        KIVO_DEBUG(kTarget, "Stop requested, canceling channel recorder channel_id={}", channel_id);
        break;
      }
      auto& guarded = std::get<1>(raced);
      if (auto* failure = std::get_if<std::exception_ptr>(&guarded)) {
        std::rethrow_exception(*failure);
      }
      next = std::get<NextFrame>(std::move(guarded));
    }
    if (auto* json = std::get_if<std::string>(&*next)) {
      consecutive_errors = 0;
      if (paused->load(std::memory_order_acquire)) continue;
      const std::uint64_t t = clock->wall_ns();
      auto sent = frame_tx.try_send(RecordedFrame{channel_id, t, t, std::move(*json)});
      if (sent) continue;
      if (sent.error().error.kind() == base::ChannelErrorKind::Full) {
        KIVO_WARN(kTarget, "FrameBuffer full, frame dropped channel_id={}", channel_id);
        continue;
      }
      KIVO_DEBUG(kTarget, "Frame channel closed, stopping channel recorder channel_id={}",
                 channel_id);
      break;
    }
    if (std::holds_alternative<SourceEnded>(*next)) break;

    const auto error_text = std::get<RecordingError>(*next).message();
    ++consecutive_errors;
    KIVO_ERROR(kTarget, "Subscription recv error channel_id={} error={} consecutive_errors={}",
               channel_id, error_text, consecutive_errors);
    if (consecutive_errors < kMaxConsecutiveRecvErrors) continue;
    KIVO_ERROR(kTarget,
               "Stopping channel recorder after too many consecutive recv errors channel_id={} "
               "error={} consecutive_errors={}",
               channel_id, error_text, consecutive_errors);
    co_return std::unexpected(RecordingError::channel_recorder(
        fmt::format("channel {} exceeded recv error threshold after {} consecutive failures: {}",
                    channel_id, consecutive_errors, error_text)));
  }
  KIVO_DEBUG(kTarget, "Channel subscription ended channel_id={}", channel_id);
  co_return RecordingResult<void>{};
}

}  // namespace kivo::recording
