#include "recording/handle.hpp"

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"

namespace kivo::recording {

namespace {

constexpr std::string_view kTarget = "kivo_recording::handle";

}  // namespace

RecordingHandle::RecordingHandle(Parts parts) : parts_(std::make_unique<Parts>(std::move(parts))) {}

RecordingHandle::RecordingHandle(RecordingHandle&&) noexcept = default;

RecordingHandle& RecordingHandle::operator=(RecordingHandle&& other) noexcept {
  if (this != &other) {
    if (parts_) parts_->cancel.cancel();
    parts_ = std::move(other.parts_);
  }
  return *this;
}

RecordingHandle::~RecordingHandle() {
  // Releasing the token alone would leave a channel whose source stays idle
  // holding its task and subscription for good; cancel it instead. The
  // control channel closes first: the encoder checks it before the frames, so
  // it sees a dropped handle, never ended channels awaiting a Stop.
  if (!parts_) return;
  { auto control = std::move(parts_->control); }
  parts_->cancel.cancel();
}

asio::awaitable<RecordingResult<void>> RecordingHandle::send_command(
    std::optional<ControlSender> control, EncoderCommand::Kind kind) {
  if (!control) co_return std::unexpected(RecordingError::not_recording());
  EncoderCommand command{kind, std::nullopt};
  auto sent = co_await control->send(std::move(command));
  if (!sent) co_return std::unexpected(RecordingError::not_recording());
  co_return RecordingResult<void>{};
}

asio::awaitable<RecordingResult<void>> RecordingHandle::pause() const {
  return send_command(parts_ ? std::optional(parts_->control) : std::nullopt,
                      EncoderCommand::Kind::Pause);
}

asio::awaitable<RecordingResult<void>> RecordingHandle::resume() const {
  return send_command(parts_ ? std::optional(parts_->control) : std::nullopt,
                      EncoderCommand::Kind::Resume);
}

asio::awaitable<RecordingResult<RecordingSummary>> RecordingHandle::stop() && {
  return stop_recording(std::move(parts_));
}

base::watch::Receiver<RecordingStatus> RecordingHandle::subscribe_status() const {
  return parts_->status;
}

base::watch::Receiver<QualityMetrics> RecordingHandle::subscribe_metrics() const {
  return parts_->metrics;
}

base::broadcast::Sender<RecordingAlert> RecordingHandle::alert_sender() const {
  return parts_->alerts;
}

asio::awaitable<RecordingResult<RecordingSummary>> RecordingHandle::stop_recording(
    std::unique_ptr<Parts> parts) {
  if (!parts) co_return std::unexpected(RecordingError::not_recording());
  auto& p = *parts;
  auto reply = base::oneshot::channel<RecordingResult<RecordingSummary>>();
  p.cancel.cancel();

  RecordingResult<RecordingSummary> result = std::unexpected(RecordingError::not_recording());
  // A named command, not a temporary inside the co_await: g++ 12 loses the
  // reply sender of such a temporary.
  EncoderCommand command{EncoderCommand::Kind::Stop, std::move(reply.first)};
  auto sent = co_await p.control.send(std::move(command));
  if (!sent) {
    KIVO_ERROR(kTarget,
               "Failed to send Stop command \u2014 encoder already exited, channel tasks may still "
               "be running");
    auto end = co_await p.encoder.wait();
    if (!end) {
      KIVO_ERROR(kTarget, "Encoder task panicked before stop command could be sent error={}",
                 end.error());
      result = std::unexpected(RecordingError::encoder_panicked(end.error()));
    }
  } else {
    auto end = co_await p.encoder.wait();
    if (!end) {
      KIVO_ERROR(kTarget, "Encoder task panicked during stop error={}", end.error());
      result = std::unexpected(RecordingError::encoder_panicked(end.error()));
    } else if (auto summary = reply.second.try_recv()) {
      result = std::move(*summary);
    } else {
      KIVO_ERROR(kTarget, "Encoder task exited without sending stop reply");
    }
  }

  for (std::size_t i = 0; i < p.channel_tasks.size(); ++i) {
    auto end = co_await p.channel_tasks[i].wait();
    if (!end) {
      KIVO_WARN(kTarget, "Channel recorder task terminated with panic task_index={} error={}", i,
                end.error());
      if (result) {
        result = std::unexpected(RecordingError::channel_recorder(
            fmt::format("channel task {} panicked: {}", i, end.error())));
      }
    } else if (!*end) {
      KIVO_ERROR(kTarget,
                 "Channel recorder task reported a permanent failure task_index={} error={}", i,
                 end->error().message());
      if (result) result = std::unexpected(std::move(end->error()));
    }
  }
  co_return result;
}

}  // namespace kivo::recording
