#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/awaitable.hpp"
#include "base/cancel.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/mpsc.hpp"
#include "base/channel/watch.hpp"
#include "recording/alert.hpp"
#include "recording/encoder.hpp"
#include "recording/encoder_state.hpp"
#include "recording/error.hpp"
#include "recording/quality.hpp"
#include "recording/recording_task.hpp"

namespace kivo::recording {

/// The caller's handle of one running recording: pause, resume, watch its
/// status, metrics and alerts, and stop it. Move-only. Every member may be
/// called from any thread; the awaitables own what they use, so the handle
/// may move or go while they run. A handle that was stopped or moved from
/// answers pause and resume with "not recording"; its subscribe members and
/// `alert_sender` must not be called. Log target `kivo_recording::handle`.
///
/// Dropping a handle that was not stopped cancels the channel recorder
/// tasks (their subscriptions are released) and lets the encoder finish the
/// file by itself; no summary is produced.
class RecordingHandle {
 public:
  using ChannelTask = RecordingTask<RecordingResult<void>>;
  using EncoderTask = RecordingTask<void>;

  /// What a recording hands its handle; the start builds it.
  struct Parts {
    /// Channel recorder tasks, in channel order.
    std::vector<ChannelTask> channel_tasks;
    ControlSender control;
    base::watch::Receiver<RecordingStatus> status;
    base::watch::Receiver<QualityMetrics> metrics;
    base::broadcast::Sender<RecordingAlert> alerts;
    /// Root of the channel recorder tasks' stop tokens.
    base::CancellationToken cancel;
    EncoderTask encoder;
  };

  explicit RecordingHandle(Parts parts);
  RecordingHandle(RecordingHandle&&) noexcept;
  RecordingHandle& operator=(RecordingHandle&&) noexcept;
  RecordingHandle(const RecordingHandle&) = delete;
  RecordingHandle& operator=(const RecordingHandle&) = delete;
  ~RecordingHandle();

  /// Queues a pause for the encoder, waiting while 8 commands are queued;
  /// "not recording" once the encoder task has ended. Does not wait for the
  /// encoder to apply it.
  [[nodiscard]] base::Awaitable<RecordingResult<void>> pause() const;
  /// As `pause`, for a resume.
  [[nodiscard]] base::Awaitable<RecordingResult<void>> resume() const;

  /// Stops the recording and consumes the handle: cancels the channel
  /// recorder tasks, has the encoder write what is queued and finish the
  /// file, then waits for every task. The first failure wins: the encoder's,
  /// then the channel tasks' in channel order (a failed channel task turns a
  /// finished file's summary into its error).
  [[nodiscard]] base::Awaitable<RecordingResult<RecordingSummary>> stop() &&;

  /// A receiver of the status channel; it finds the latest value waiting
  /// when the encoder has published since the start.
  base::watch::Receiver<RecordingStatus> subscribe_status() const;
  /// A receiver of the metrics channel, as `subscribe_status`.
  base::watch::Receiver<QualityMetrics> subscribe_metrics() const;
  /// A sender of the alert channel, for callers that open receivers later
  /// without holding the handle; it keeps the channel open while it lives.
  base::broadcast::Sender<RecordingAlert> alert_sender() const;

 private:
  static base::Awaitable<RecordingResult<void>> send_command(std::optional<ControlSender> control,
                                                            EncoderCommand::Kind kind);
  static base::Awaitable<RecordingResult<RecordingSummary>> stop_recording(
      std::unique_ptr<Parts> parts);

  /// None once stopped or moved from.
  std::unique_ptr<Parts> parts_;
};

}  // namespace kivo::recording
