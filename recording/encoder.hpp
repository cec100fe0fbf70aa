#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/awaitable.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/mpsc.hpp"
#include "base/channel/oneshot.hpp"
#include "base/channel/watch.hpp"
#include "recording/encoder_state.hpp"
#include "recording/frame_channel.hpp"
#include "recording/mcap_encoder.hpp"

namespace kivo::recording {

using StopReply = base::oneshot::Sender<RecordingResult<RecordingSummary>>;

/// A command of the recording handle to its encoder.
struct EncoderCommand {
  enum class Kind : std::uint8_t { Pause, Resume, Stop };
  Kind kind = Kind::Pause;
  /// Set for `Stop`: where the result goes.
  std::optional<StopReply> reply;
};

/// Sends the encoder its commands: a command, or the end of the commands
/// (when the last copy goes), also rings the frame channel's bell, on which
/// the encoder waits. Mirrors the queue's send members.
class ControlSender {
 public:
  ControlSender(base::mpsc::Sender<EncoderCommand> tx, FrameBell bell)
      : tx_(std::move(tx)), bell_(std::move(bell)) {}
  ControlSender(const ControlSender&) = default;
  ControlSender(ControlSender&& other) noexcept
      : tx_(std::exchange(other.tx_, std::nullopt)), bell_(other.bell_) {}
  ControlSender& operator=(const ControlSender&) = delete;
  ControlSender& operator=(ControlSender&&) = delete;
  ~ControlSender();

  base::Awaitable<std::expected<void, base::SendError<EncoderCommand>>> send(
      EncoderCommand command) const;
  std::expected<void, base::SendError<EncoderCommand>> try_send(EncoderCommand command) const;
  std::expected<void, base::SendError<EncoderCommand>> send_blocking(EncoderCommand command) const;

 private:
  std::optional<base::mpsc::Sender<EncoderCommand>> tx_;
  FrameBell bell_;
};

/// Drives the encoder's periodic tick.
class TickSource {
 public:
  virtual ~TickSource() = default;
  /// Takes a due tick without waiting; false when none is due.
  virtual bool take_due() = 0;
  /// Waits until a tick may be due. Raced against the frame channel: a
  /// cancelled wait should just return.
  virtual base::Awaitable<void> wait() = 0;
};

/// A 100 ms ticker whose first tick is due at once; missed ticks are
/// skipped (the next one is due at the next multiple of the period).
class IntervalTicker final : public TickSource {
 public:
  explicit IntervalTicker(std::chrono::steady_clock::duration period = std::chrono::milliseconds(100));
  bool take_due() override;
  base::Awaitable<void> wait() override;

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point origin_;
  std::chrono::steady_clock::time_point next_due_;
};

/// Everything the encoder task owns.
struct EncoderTaskArgs {
  McapEncoder encoder;
  /// Frames, and the bell the commands ring (`ControlSender`).
  FrameReceiver frames;
  base::mpsc::Receiver<EncoderCommand> control;
  base::watch::Sender<RecordingStatus> status;
  base::watch::Sender<QualityMetrics> metrics;
  base::broadcast::Sender<RecordingAlert> alerts;
  /// Channels in configuration order.
  std::vector<EncoderState::Channel> channels;
  /// Written only by the encoder task; read by the channel tasks.
  std::shared_ptr<std::atomic<bool>> paused;
  /// Must outlive the task.
  const Clock* clock = &SystemClock::instance();
  std::unique_ptr<TickSource> ticks;
  /// Monotonic instant the start read just before spawning the task.
  std::optional<std::chrono::steady_clock::time_point> last_metrics_publish;
};

/// How long frames that keep coming are gathered before the encoder takes
/// them, unless `kGatherFrames` come sooner: a steady recording then wakes
/// the encoder about 25 times a second, whatever its channels' rates. A
/// wake-up costs the encoder's thread more than the frames it takes (20 ms
/// cost it 0.6 % of a core on four IMU streams, 40 ms 0.36 %). Well under
/// the sync window's 200 ms, so its stale check hardly moves.
inline constexpr std::chrono::milliseconds kGatherWindow{40};
inline constexpr std::size_t kGatherFrames = 1024;

/// The encoder task: writes frames, feeds the trackers, obeys pause, resume
/// and stop, and finishes the file. Target `kivo_recording::encoder`. It
/// waits on the frame channel (which its commands ring) and its ticks only,
/// never on the command queue, so no wait of its steady path is cancelled.
base::Awaitable<void> encoder_task(EncoderTaskArgs args);

/// Takes every frame queued right now, discarding each; returns the count.
std::size_t drain_frames(FrameReceiver& frames);

}  // namespace kivo::recording
