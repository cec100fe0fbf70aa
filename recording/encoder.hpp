#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "base/channel/mpsc.hpp"
#include "base/channel/oneshot.hpp"
#include "base/channel/watch.hpp"
#include "recording/encoder_state.hpp"
#include "recording/mcap_encoder.hpp"

namespace kivo::recording {

/// One frame on its way from a channel task to the encoder.
struct RecordedFrame {
  std::uint16_t channel_id = 0;
  std::uint64_t log_time = 0;
  std::uint64_t publish_time = 0;
  /// The frame's compact JSON text, moved from its source without a copy.
  std::string data;
};

using StopReply = base::oneshot::Sender<RecordingResult<RecordingSummary>>;

/// A command of the recording handle to its encoder.
struct EncoderCommand {
  enum class Kind : std::uint8_t { Pause, Resume, Stop };
  Kind kind = Kind::Pause;
  /// Set for `Stop`: where the result goes.
  std::optional<StopReply> reply;
};

/// Drives the encoder's periodic tick.
class TickSource {
 public:
  virtual ~TickSource() = default;
  /// Takes a due tick without waiting; false when none is due.
  virtual bool take_due() = 0;
  /// Waits until a tick may be due.
  virtual asio::awaitable<void> wait() = 0;
};

/// A 100 ms ticker whose first tick is due at once; missed ticks are
/// skipped (the next one is due at the next multiple of the period).
class IntervalTicker final : public TickSource {
 public:
  explicit IntervalTicker(std::chrono::steady_clock::duration period = std::chrono::milliseconds(100));
  bool take_due() override;
  asio::awaitable<void> wait() override;

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point origin_;
  std::chrono::steady_clock::time_point next_due_;
};

/// Everything the encoder task owns.
struct EncoderTaskArgs {
  McapEncoder encoder;
  base::mpsc::Receiver<RecordedFrame> frames;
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

/// The encoder task: writes frames, feeds the trackers, obeys pause, resume
/// and stop, and finishes the file. Target `kivo_recording::encoder`.
asio::awaitable<void> encoder_task(EncoderTaskArgs args);

/// Takes every frame queued right now, discarding each; returns the count.
std::size_t drain_frames(base::mpsc::Receiver<RecordedFrame>& frames);

}  // namespace kivo::recording
