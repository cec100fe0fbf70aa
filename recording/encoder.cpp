#include "recording/encoder.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <span>
#include <variant>

#include "base/async.hpp"
#include "base/log.hpp"

namespace kivo::recording {

namespace {

constexpr std::string_view kTarget = "kivo_recording::encoder";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sleeps until `at`; cancelled, it just returns.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

template <class T>
void publish_latest(const base::watch::Sender<T>& tx, const T& value) {
  if (tx.receiver_count() > 0) tx.send(value);
}

}  // namespace

IntervalTicker::IntervalTicker(std::chrono::steady_clock::duration period)
    : period_(period), origin_(std::chrono::steady_clock::now()), next_due_(origin_) {}

bool IntervalTicker::take_due() {
  auto now = std::chrono::steady_clock::now();
  if (now < next_due_) return false;
  auto periods = (now - origin_) / period_ + 1;
  next_due_ = origin_ + periods * period_;
  return true;
}

asio::awaitable<void> IntervalTicker::wait() { return sleep_until(next_due_); }

std::size_t drain_frames(FrameReceiver& frames) { return frames.drain(); }

ControlSender::~ControlSender() {
  if (!tx_) return;
  tx_.reset();
  // The last copy gone closes the queue: the encoder must notice.
  bell_.ring();
}

asio::awaitable<std::expected<void, base::SendError<EncoderCommand>>> ControlSender::send(
    EncoderCommand command) const {
  auto sent = co_await tx_->send(std::move(command));
  bell_.ring();
  co_return sent;
}

std::expected<void, base::SendError<EncoderCommand>> ControlSender::try_send(
    EncoderCommand command) const {
  auto sent = tx_->try_send(std::move(command));
  bell_.ring();
  return sent;
}

std::expected<void, base::SendError<EncoderCommand>> ControlSender::send_blocking(
    EncoderCommand command) const {
  auto sent = tx_->send_blocking(std::move(command));
  bell_.ring();
  return sent;
}

namespace {

class EncoderRun {
  enum class Mode { Running, Paused, StopWait };

 public:
  explicit EncoderRun(EncoderTaskArgs args)
      : a_(std::move(args)),
        state_(a_.channels, outputs(), *a_.clock),
        run_start_(a_.clock->monotonic()) {
    if (a_.last_metrics_publish) state_.set_last_metrics_publish(*a_.last_metrics_publish);
  }

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    Mode mode = Mode::Running;
    bool frames_open = true;
    // Frames came on the last round: let the next ones come together.
    bool gathering = false;
    for (;;) {
      // Fixed priority: control, then frames, then a due tick; wait only
      // when none is ready. A frame is taken one at a time, so a command
      // that comes meanwhile is served before the next frame.
      if (auto c = a_.control.try_recv()) {
        if (handle_command(mode, frames_open, std::move(*c))) co_return;
        continue;
      } else if (c.error().is_closed()) {
        if (mode == Mode::Running) KIVO_WARN(kTarget, "control channel closed unexpectedly");
        else if (mode == Mode::Paused)
          KIVO_WARN(kTarget, "control channel closed unexpectedly while paused");
        else KIVO_WARN(kTarget, "control channel also closed, finalizing MCAP");
        if (auto r = a_.encoder.finish(); !r) {
          KIVO_ERROR(kTarget, "MCAP finish error on unexpected close: {}", r.error());
        }
        co_return;
      }
      if (mode == Mode::StopWait) {
        co_await a_.frames.rung();
        continue;
      }
      if (frames_open) {
        if (auto f = a_.frames.next()) {
          gathering = true;
          take_frame(mode == Mode::Paused, *f);
          continue;
        } else if (f.error().is_closed()) {
          if (mode == Mode::Running) {
            KIVO_INFO(kTarget, "frame channel closed, waiting for Stop command to finalize");
            mode = Mode::StopWait;
          }
          frames_open = false;
          continue;
        }
      }
      if (a_.ticks->take_due()) {
        if (auto c = a_.encoder.close_chunk_if_due(); !c) state_.on_write_failed(c.error());
        state_.tick(mode == Mode::Paused ? 1 : 0, run_start_, a_.encoder.frames_written());
        continue;
      }
      // Waits on readiness only, nothing taken: a command rings the frame
      // channel's bell, and a wait that loses the race just returns.
      if (!frames_open) {
        co_await (a_.frames.rung() || a_.ticks->wait());
      } else if (gathering) {
        gathering = false;
        co_await (a_.frames.ready(kGatherFrames) ||
                  sleep_until(std::chrono::steady_clock::now() + kGatherWindow));
      } else {
        co_await (a_.frames.ready() || a_.ticks->wait());
      }
    }
  }

 private:
  // True when the task ends with it (a stop).
  bool handle_command(Mode& mode, bool& frames_open, EncoderCommand cmd) {
    using M = Mode;
    switch (cmd.kind) {
      case EncoderCommand::Kind::Pause:
        if (mode == M::Running) {
          a_.paused->store(true);
          if (auto n = drain_frames(a_.frames); n > 0) {
            KIVO_DEBUG(kTarget, "paused: discarded {} buffered frames", n);
          }
          KIVO_INFO(kTarget, "recording paused");
          state_.publish_status(1, run_start_, a_.encoder.frames_written());
          mode = M::Paused;
        }
        return false;
      case EncoderCommand::Kind::Resume:
        if (mode == M::Paused) {
          if (auto n = drain_frames(a_.frames); n > 0) {
            KIVO_DEBUG(kTarget, "resume: discarded {} frames buffered during pause", n);
          }
          a_.paused->store(false);
          KIVO_INFO(kTarget, "recording resumed");
          state_.publish_status(0, run_start_, a_.encoder.frames_written());
          mode = M::Running;
          frames_open = true;  // the running loop notices a closed channel itself
        }
        return false;
      case EncoderCommand::Kind::Stop:
        finalize(std::move(cmd.reply));
        return true;
    }
    return false;
  }

  void take_frame(bool paused, const FrameReceiver::View& frame) {
    auto t = state_.frame_time(frame.log_time);
    if (paused) {
      state_.on_paused_frame(frame.channel_id, t);
      return;
    }
    if (auto w = a_.encoder.write_frame(frame.channel_id, t, frame.publish_time, bytes_of(frame.data));
        w) {
      state_.on_written(frame.channel_id, t);
    } else if (a_.encoder.failure()) {
      state_.on_write_failed(w.error());
    } else {
      KIVO_ERROR(kTarget, "MCAP write error: {}", w.error());
    }
    state_.flush_sync_if_stale();
  }

  EncoderState::Outputs outputs() {
    EncoderState::Outputs o;
    o.publish_metrics = [this](const QualityMetrics& m) { publish_latest(a_.metrics, m); };
    o.publish_status = [this](const RecordingStatus& s) { publish_latest(a_.status, s); };
    o.send_alert = [this](const RecordingAlert& alert) {
      return a_.alerts.send(alert).has_value();
    };
    return o;
  }

  void finalize(std::optional<StopReply> reply) {
    bool paused = a_.paused->load();
    for (;;) {
      auto f = a_.frames.next();
      if (!f) break;
      if (paused) continue;
      auto t = state_.frame_time(f->log_time);
      if (auto w =
              a_.encoder.write_frame(f->channel_id, t, f->publish_time, bytes_of(f->data));
          w) {
        state_.on_drained(f->channel_id, t);
      } else if (!a_.encoder.failure()) {
        KIVO_ERROR(kTarget, "MCAP write error during drain: {}", w.error());
      }
    }
    double duration_s = state_.elapsed_s(run_start_);
    auto quality = state_.summary(duration_s);
    RecordingResult<RecordingSummary> result;
    if (auto done = a_.encoder.finish(); done) {
      result = RecordingSummary{done->second, duration_s, quality, done->first};
    } else {
      KIVO_ERROR(kTarget, "MCAP finish error: {}", done.error());
      result = std::unexpected(RecordingError::mcap_finish(done.error().message()));
    }
    if (reply) static_cast<void>(reply->send(std::move(result)));
  }

  EncoderTaskArgs a_;
  EncoderState state_;
  std::chrono::steady_clock::time_point run_start_;
};

}  // namespace

asio::awaitable<void> encoder_task(EncoderTaskArgs args) {
  if (!args.ticks) args.ticks = std::make_unique<IntervalTicker>();
  // The run object lives in this frame; its callbacks point into it.
  auto run = std::make_unique<EncoderRun>(std::move(args));
  co_await run->run();
}

}  // namespace kivo::recording
