#include "recording/channel_task.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/core.h>

#include "base/async.hpp"
#include "base/channel/broadcast.hpp"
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

/// What one channel does with each outcome of its source, on whichever
/// thread hands it over: the task's own (a source it asks) or the producer's
/// (a source that pushes). Done once the channel ends; later outcomes are
/// ignored.
class ChannelRecorder final : public FrameSink {
 public:
  ChannelRecorder(FrameSender frame_tx, std::shared_ptr<const std::atomic<bool>> paused,
                  base::CancellationToken stop, std::uint16_t channel_id, const Clock* clock)
      : frame_tx_(std::move(frame_tx)),
        paused_(std::move(paused)),
        stop_(std::move(stop)),
        channel_id_(channel_id),
        clock_(clock) {
    auto [tx, rx] = base::broadcast::channel<int>(1);
    done_tx_.emplace(std::move(tx));
    done_rx_.emplace(std::move(rx));
  }

  // --- FrameSink: a pushing source, on the producer's thread -------------------

  std::string& json_buffer() override {
    json_.clear();
    return json_;
  }
  void on_frame() override {
    std::lock_guard lock(mutex_);
    // A stop that is due wins over a frame that is ready too.
    if (done_ || stop_.is_cancelled()) return;
    frame_locked(json_);
  }
  void on_error(RecordingError error) override {
    std::lock_guard lock(mutex_);
    if (done_ || stop_.is_cancelled()) return;
    error_locked(error);
  }
  void on_end() override {
    std::lock_guard lock(mutex_);
    if (!done_) finish_locked(std::nullopt);
  }

  // --- The task ------------------------------------------------------------------

  /// One outcome of a source the task asks; true once the channel is done.
  bool take(NextFrame next) {
    std::lock_guard lock(mutex_);
    if (done_) return true;
    if (auto* json = std::get_if<std::string>(&next)) {
      frame_locked(*json);
    } else if (std::holds_alternative<SourceEnded>(next)) {
      finish_locked(std::nullopt);
    } else {
      error_locked(std::get<RecordingError>(next));
    }
    return done_;
  }

  /// Completes once the channel is done (the end, a closed frame channel or
  /// too many errors); a cancelled wait just returns.
  asio::awaitable<void> finished() { return done_rx_->ready(); }

  /// Ends the channel, if it was not done yet, because the stop fired; then
  /// lets go of the frame channel. Returns how the channel ended: none for
  /// a stop.
  std::optional<RecordingResult<void>> close(bool stopped) {
    std::optional<FrameSender> released;  // dropped outside the lock
    std::lock_guard lock(mutex_);
    if (!done_ && stopped) {
      KIVO_DEBUG(kTarget, "Stop requested, canceling channel recorder channel_id={}", channel_id_);
      finish_locked(std::nullopt);
    }
    if (frame_tx_) {
      released.emplace(std::move(*frame_tx_));
      frame_tx_.reset();
    }
    return result_;
  }

 private:
  // Caller holds `mutex_` and the channel is not done.
  void frame_locked(std::string_view json) {
    consecutive_errors_ = 0;
    if (paused_->load(std::memory_order_acquire)) return;
    const std::uint64_t t = clock_->wall_ns();
    auto sent = frame_tx_->try_send(channel_id_, t, t, json);
    if (sent) return;
    if (sent.error().kind() == base::ChannelErrorKind::Full) {
      KIVO_WARN(kTarget, "FrameBuffer full, frame dropped channel_id={}", channel_id_);
      return;
    }
    KIVO_DEBUG(kTarget, "Frame channel closed, stopping channel recorder channel_id={}",
               channel_id_);
    finish_locked(std::nullopt);
  }

  void error_locked(const RecordingError& error) {
    const auto error_text = error.message();
    ++consecutive_errors_;
    KIVO_ERROR(kTarget, "Subscription recv error channel_id={} error={} consecutive_errors={}",
               channel_id_, error_text, consecutive_errors_);
    if (consecutive_errors_ < kMaxConsecutiveRecvErrors) return;
    KIVO_ERROR(kTarget,
               "Stopping channel recorder after too many consecutive recv errors channel_id={} "
               "error={} consecutive_errors={}",
               channel_id_, error_text, consecutive_errors_);
    finish_locked(std::unexpected(RecordingError::channel_recorder(
        fmt::format("channel {} exceeded recv error threshold after {} consecutive failures: {}",
                    channel_id_, consecutive_errors_, error_text))));
  }

  // `failure`: none for a normal end.
  void finish_locked(std::optional<RecordingResult<void>> failure) {
    done_ = true;
    result_ = std::move(failure);
    done_tx_.reset();  // wakes the task
  }

  std::mutex mutex_;
  std::optional<FrameSender> frame_tx_;
  std::shared_ptr<const std::atomic<bool>> paused_;
  base::CancellationToken stop_;
  std::uint16_t channel_id_;
  const Clock* clock_;
  std::uint32_t consecutive_errors_ = 0;
  std::string json_;
  bool done_ = false;
  std::optional<RecordingResult<void>> result_;
  std::optional<base::broadcast::Sender<int>> done_tx_;
  std::optional<base::broadcast::Receiver<int>> done_rx_;
};

// Asks the source frame by frame until the channel is done or the stop
// fires; true when the stop ended it.
asio::awaitable<bool> pull(RecordingSource& source, ChannelRecorder& recorder,
                           const base::CancellationToken& stop) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // A stop that is already due wins over a frame that is ready too.
    if (stop.is_cancelled()) co_return true;
    auto next = source.try_next_frame();
    if (!next) {
      // The losing branch is cancelled before this returns; a cancelled
      // next_frame has taken nothing from its subscription.
      auto raced = co_await (stop.cancelled() || guarded_next(source));
      if (raced.index() == 0) co_return true;
      auto& guarded = std::get<1>(raced);
      if (auto* failure = std::get_if<std::exception_ptr>(&guarded)) {
        std::rethrow_exception(*failure);
      }
      next = std::get<NextFrame>(std::move(guarded));
    }
    if (recorder.take(std::move(*next))) co_return false;
  }
}

}  // namespace

asio::awaitable<RecordingResult<void>> channel_recorder_task(
    std::unique_ptr<RecordingSource> source, FrameSender frame_tx,
    std::shared_ptr<const std::atomic<bool>> paused, base::CancellationToken stop,
    std::uint16_t channel_id, const Clock* clock) {
  using namespace asio::experimental::awaitable_operators;
  auto recorder = std::make_shared<ChannelRecorder>(std::move(frame_tx), std::move(paused), stop,
                                                    channel_id, clock);
  bool stopped = stop.is_cancelled();
  if (!stopped) {
    if (source->push_to(recorder)) {
      // The frames go their way on the producer's thread; this waits, once.
      auto raced = co_await (stop.cancelled() || recorder->finished());
      stopped = raced.index() == 0;
    } else {
      stopped = co_await pull(*source, *recorder, stop);
    }
  }
  auto result = recorder->close(stopped);
  source.reset();
  if (result && !*result) co_return std::move(*result);
  KIVO_DEBUG(kTarget, "Channel subscription ended channel_id={}", channel_id);
  co_return RecordingResult<void>{};
}

}  // namespace kivo::recording
