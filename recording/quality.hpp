#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::recording {

/// Per-channel health inside a metrics snapshot.
struct ChannelHealth {
  std::string channel_name;
  std::uint16_t channel_id = 0;
  double actual_hz = 0.0;
  double drop_rate = 0.0;
  /// None when the recorder holds no last-frame time for the channel.
  std::optional<std::uint64_t> last_frame_age_ms;
  double jitter_us = 0.0;
  bool is_online = false;
  std::optional<std::uint64_t> last_downtime_ms;
};

/// Live quality snapshot published on the metrics channel.
struct QualityMetrics {
  double frame_drop_rate = 0.0;
  double frame_jitter_us = 0.0;
  double sync_offset_ms = 0.0;
  double sync_rate = 1.0;
  std::uint64_t timestamp_ns = 0;
  std::vector<ChannelHealth> channels;
};

/// Final quality figures of a recording.
struct QualitySummary {
  std::uint64_t total_frames = 0;
  std::uint64_t dropped_frames = 0;
  double frame_drop_rate = 0.0;
  double avg_sync_offset_ms = 0.0;
  double max_sync_offset_ms = 0.0;
  double sync_rate = 0.0;
  std::uint32_t spc_alert_count = 0;
  double duration_s = 0.0;
};

/// Frame flow of one channel over the last 5 s: counts, gaps, rate, jitter.
class QualityTracker {
 public:
  /// `expected_rate_hz` 0 means no configured rate (no gap counting).
  explicit QualityTracker(std::uint32_t expected_rate_hz);

  void record(std::uint64_t t_ns);
  double drop_rate() const;
  double actual_rate_hz() const;
  double jitter_us() const;
  std::optional<std::uint64_t> last_frame_time() const;

  std::uint64_t expected_interval_us() const { return expected_interval_us_; }
  std::uint64_t dropped_frames() const { return dropped_frames_; }
  std::uint64_t total_frames() const { return total_frames_; }

  static constexpr std::uint64_t kWindowNs = 5'000'000'000;

 private:
  std::optional<std::uint64_t> warmup_until_ns_;
  std::deque<std::uint64_t> frame_times_;
  std::uint64_t expected_interval_us_;
  std::uint64_t dropped_frames_ = 0;
  std::uint64_t total_frames_ = 0;
};

/// The encoder's trackers by MCAP channel id, created at each channel's
/// first frame.
class QualityTrackers {
 public:
  explicit QualityTrackers(std::map<std::uint16_t, std::uint32_t> expected_rates)
      : expected_rates_(std::move(expected_rates)) {}

  void record_frame(std::uint16_t channel_id, std::uint64_t t_ns);
  const QualityTracker* find(std::uint16_t channel_id) const;
  const std::map<std::uint16_t, QualityTracker>& all() const { return trackers_; }
  bool empty() const { return trackers_.empty(); }
  /// Mean of the per-channel drop rates; 0.0 without trackers.
  double mean_drop_rate() const;
  /// Largest per-channel jitter, never replaced by NaN.
  double max_jitter_us() const;

 private:
  std::map<std::uint16_t, std::uint32_t> expected_rates_;
  std::map<std::uint16_t, QualityTracker> trackers_;
};

}  // namespace kivo::recording
