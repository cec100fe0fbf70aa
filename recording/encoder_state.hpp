#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "recording/alert.hpp"
#include "recording/channel_status.hpp"
#include "recording/clock.hpp"
#include "recording/error.hpp"
#include "recording/quality.hpp"
#include "recording/sync.hpp"

namespace kivo::recording {

/// Latest status of a recording (the status channel's value).
struct RecordingStatus {
  std::uint64_t frame_count = 0;
  double duration_s = 0.0;
  /// 0 recording, 1 paused.
  std::uint8_t state = 0;
};

/// Result of a successful stop.
struct RecordingSummary {
  std::uint64_t total_frames = 0;
  double duration_s = 0.0;
  QualitySummary quality;
  std::uint64_t file_size = 0;
};

/// The encoder task's measuring state: quality trackers, sync window and
/// statistics, channel status and alert rules. Single-threaded, lock-free:
/// only the encoder task touches it. Publications go out through the
/// injected callbacks, which drop the value when nobody listens.
class EncoderState {
 public:
  struct Channel {
    std::uint16_t channel_id;
    std::string topic;
    std::uint32_t expected_rate_hz = 0;
  };
  struct Outputs {
    /// Replaces the metrics channel's value (when it has receivers).
    std::function<void(const QualityMetrics&)> publish_metrics;
    /// Replaces the status channel's value (when it has receivers).
    std::function<void(const RecordingStatus&)> publish_status;
    /// Sends an alert; false when the alert channel has no receiver.
    AlertEvaluator::Send send_alert;
  };

  /// `channels` in configuration order.
  EncoderState(const std::vector<Channel>& channels, Outputs outputs, const Clock& clock);

  /// Non-decreasing frame time for a frame's log time.
  std::uint64_t frame_time(std::uint64_t log_time);
  /// A frame written to the file while recording.
  void on_written(std::uint16_t channel_id, std::uint64_t t);
  /// A frame taken (not written) while paused.
  void on_paused_frame(std::uint16_t channel_id, std::uint64_t t);
  /// A frame written while the stop drains the queue.
  void on_drained(std::uint16_t channel_id, std::uint64_t t);
  /// After each frame taken while recording, written or not.
  void flush_sync_if_stale();
  /// The file can no longer be written (`error`, the MCAP encoder's
  /// failure): the first call logs one error and sends the "write_error"
  /// alert; later calls do nothing.
  void on_write_failed(const RecordingError& error);
  /// The 100 ms tick: marks silent channels offline, publishes when due.
  void tick(std::uint8_t state, std::chrono::steady_clock::time_point run_start,
            std::uint64_t frames_written);
  /// Builds and publishes a metrics snapshot and runs the alert rules.
  void publish_metrics();
  void publish_status(std::uint8_t state, std::chrono::steady_clock::time_point run_start,
                      std::uint64_t frames_written);
  QualitySummary summary(double duration_s) const;

  /// Seconds elapsed since `run_start` on the monotonic clock.
  double elapsed_s(std::chrono::steady_clock::time_point run_start) const;

  const QualityTrackers& trackers() const { return trackers_; }
  const ChannelStatusTracker& status() const { return status_; }
  const AlertEvaluator& alerts() const { return alerts_; }
  void set_last_metrics_publish(std::chrono::steady_clock::time_point t) {
    last_metrics_publish_ = t;
  }

 private:
  const Clock& clock_;
  Outputs outputs_;
  QualityTrackers trackers_;
  SyncWindow sync_;
  SyncStats sync_stats_;
  ChannelStatusTracker status_;
  AlertEvaluator alerts_;
  std::map<std::uint16_t, std::string> topics_;
  std::chrono::steady_clock::time_point last_metrics_publish_;
  std::uint64_t last_log_time_ = 0;
  bool write_failed_ = false;
};

}  // namespace kivo::recording
