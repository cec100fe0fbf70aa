#include "recording/encoder.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <span>
#include <variant>

#include "base/log.hpp"

namespace kivo::recording {

namespace {

constexpr std::string_view kTarget = "kivo_recording::encoder";

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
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

asio::awaitable<void> IntervalTicker::wait() {
  asio::steady_timer timer(co_await asio::this_coro::executor, next_due_);
  co_await timer.async_wait(asio::use_awaitable);
}

std::size_t drain_frames(base::mpsc::Receiver<RecordedFrame>& frames) {
  std::size_t n = 0;
  while (frames.try_recv()) ++n;
  return n;
}

namespace {

class EncoderRun {
 public:
  explicit EncoderRun(EncoderTaskArgs args)
      : a_(std::move(args)),
        state_(a_.channels, outputs(), *a_.clock),
        run_start_(a_.clock->monotonic()) {
    if (a_.last_metrics_publish) state_.set_last_metrics_publish(*a_.last_metrics_publish);
  }

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    enum class Mode { Running, Paused, StopWait } mode = Mode::Running;
    bool frames_open = true;
    for (;;) {
      // Fixed priority: control, then frames, then a due tick; wait on all
      // only when none is ready.
      std::optional<EncoderCommand> cmd;
      std::optional<RecordedFrame> frame;
      bool control_closed = false, frames_closed = false, tick = false;
      if (auto c = a_.control.try_recv()) {
        cmd = std::move(*c);
      } else if (c.error().is_closed()) {
        control_closed = true;
      } else if (mode == Mode::StopWait) {
        auto r = co_await a_.control.recv();
        if (r) cmd = std::move(*r);
        else control_closed = true;
      } else if (auto f = frames_open ? a_.frames.try_recv()
                                      : std::expected<RecordedFrame, base::ChannelError>(
                                            std::unexpected(base::ChannelError::empty()));
                 f) {
        frame = std::move(*f);
      } else if (frames_open && f.error().is_closed()) {
        frames_closed = true;
      } else if (a_.ticks->take_due()) {
        tick = true;
      } else {
        // Readiness only: a receive in a race may take an item after the
        // other side won, and the race would drop it (a frame, or a Stop).
        // The next round takes what is ready, in priority order.
        if (frames_open) {
          co_await (a_.control.ready() || a_.frames.ready() || a_.ticks->wait());
        } else {
          co_await (a_.control.ready() || a_.ticks->wait());
        }
        continue;
      }

      if (control_closed) {
        if (mode == Mode::Running) KIVO_WARN(kTarget, "control channel closed unexpectedly");
        else if (mode == Mode::Paused)
          KIVO_WARN(kTarget, "control channel closed unexpectedly while paused");
        else KIVO_WARN(kTarget, "control channel also closed, finalizing MCAP");
        if (auto r = a_.encoder.finish(); !r) {
          KIVO_ERROR(kTarget, "MCAP finish error on unexpected close: {}", r.error());
        }
        co_return;
      }
      if (cmd) {
        switch (cmd->kind) {
          case EncoderCommand::Kind::Pause:
            if (mode == Mode::Running) {
              a_.paused->store(true);
              if (auto n = drain_frames(a_.frames); n > 0) {
                KIVO_DEBUG(kTarget, "paused: discarded {} buffered frames", n);
              }
              KIVO_INFO(kTarget, "recording paused");
              state_.publish_status(1, run_start_, a_.encoder.frames_written());
              mode = Mode::Paused;
            }
            break;
          case EncoderCommand::Kind::Resume:
            if (mode == Mode::Paused) {
              if (auto n = drain_frames(a_.frames); n > 0) {
                KIVO_DEBUG(kTarget, "resume: discarded {} frames buffered during pause", n);
              }
              a_.paused->store(false);
              KIVO_INFO(kTarget, "recording resumed");
              state_.publish_status(0, run_start_, a_.encoder.frames_written());
              mode = Mode::Running;
              frames_open = true;  // the running loop notices a closed channel itself
            }
            break;
          case EncoderCommand::Kind::Stop:
            finalize(std::move(cmd->reply));
            co_return;
        }
        continue;
      }
      if (frames_closed) {
        if (mode == Mode::Running) {
          KIVO_INFO(kTarget, "frame channel closed, waiting for Stop command to finalize");
          mode = Mode::StopWait;
        }
        frames_open = false;
        continue;
      }
      if (frame) {
        auto t = state_.frame_time(frame->log_time);
        if (mode == Mode::Paused) {
          state_.on_paused_frame(frame->channel_id, t);
          continue;
        }
        if (auto w = a_.encoder.write_frame(frame->channel_id, t, frame->publish_time,
                                            bytes_of(frame->data));
            w) {
          state_.on_written(frame->channel_id, t);
        } else if (a_.encoder.failure()) {
          state_.on_write_failed(w.error());
        } else {
          KIVO_ERROR(kTarget, "MCAP write error: {}", w.error());
        }
        state_.flush_sync_if_stale();
        continue;
      }
      if (tick) {
        if (auto c = a_.encoder.close_chunk_if_due(); !c) state_.on_write_failed(c.error());
        state_.tick(mode == Mode::Paused ? 1 : 0, run_start_, a_.encoder.frames_written());
      }
    }
  }

 private:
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
      auto f = a_.frames.try_recv();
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
