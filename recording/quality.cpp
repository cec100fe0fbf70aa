/*
 * Measures how steadily frames arrive on each channel. QualityTrackers::record_frame passes a
 * frame time to its channel's tracker, and record updates lifetime counters and a sliding window
 * of times. Rate and jitter are computed on request from that window, the drop rate from the
 * counters.
 */
#include "recording/quality.hpp"

#include <cmath>

#include "recording/clock.hpp"

namespace kivo::recording {

// Truncated to whole microseconds: 30 Hz gives 33333. A rate of 0 leaves the interval 0, which
// turns gap counting off in record.
QualityTracker::QualityTracker(std::uint32_t expected_rate_hz)
    : expected_interval_us_(expected_rate_hz != 0 ? 1'000'000u / expected_rate_hz : 0) {}

void QualityTracker::record(std::uint64_t t) {
  if (!warmup_until_ns_) warmup_until_ns_ = t + 1'000'000'000;
  ++total_frames_;
  while (!frame_times_.empty() && sat_sub(t, frame_times_.front()) > kWindowNs) {
    frame_times_.pop_front();
  }
  if (!frame_times_.empty() && expected_interval_us_ != 0) {
    auto gap_us = sat_sub(t, frame_times_.back()) / 1000;
    // At 30 Hz the limit is 33333 * 3 / 2 = 49999 us, so a gap of 50000 us adds one drop, but not
    // during the first second.
    if (gap_us > (expected_interval_us_ * 3) / 2 && t > *warmup_until_ns_) ++dropped_frames_;
  }
  frame_times_.push_back(t);
}

double QualityTracker::drop_rate() const {
  if (total_frames_ == 0) return 0.0;
  return static_cast<double>(dropped_frames_) / static_cast<double>(total_frames_);
}

double QualityTracker::actual_rate_hz() const {
  auto n = frame_times_.size();
  if (n < 2) return 0.0;
  auto first = frame_times_.front();
  auto last = frame_times_.back();
  if (warmup_until_ns_ && last < *warmup_until_ns_) return 0.0;
  double span = static_cast<double>(last - first) / 1e9;
  // n frames span n - 1 intervals: 201 frames over 2 s give 100 Hz.
  return span > 0 ? static_cast<double>(n - 1) / span : 0.0;
}

double QualityTracker::jitter_us() const {
  auto n = frame_times_.size();
  if (n < 2) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    sum += static_cast<double>(sat_sub(frame_times_[i], frame_times_[i - 1])) / 1000.0;
  }
  double mean = sum / static_cast<double>(n - 1);
  double sq = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    double d = static_cast<double>(sat_sub(frame_times_[i], frame_times_[i - 1])) / 1000.0;
    sq += (d - mean) * (d - mean);
  }
  // Population standard deviation of the gaps: 9000 and 11000 us have mean 10000 and give 1000.
  return std::sqrt(sq / static_cast<double>(n - 1));
}

std::optional<std::uint64_t> QualityTracker::last_frame_time() const {
  if (frame_times_.empty()) return std::nullopt;
  return frame_times_.back();
}

void QualityTrackers::record_frame(std::uint16_t channel_id, std::uint64_t t_ns) {
  auto it = trackers_.find(channel_id);
  if (it == trackers_.end()) {
    auto rate = expected_rates_.find(channel_id);
    it = trackers_.emplace(channel_id, QualityTracker(rate == expected_rates_.end() ? 0 : rate->second))
             .first;
  }
  it->second.record(t_ns);
}

const QualityTracker* QualityTrackers::find(std::uint16_t channel_id) const {
  auto it = trackers_.find(channel_id);
  return it == trackers_.end() ? nullptr : &it->second;
}

double QualityTrackers::mean_drop_rate() const {
  if (trackers_.empty()) return 0.0;
  double sum = 0.0;
  // Channels weigh the same whatever their frame counts: rates 0.1 and 0.0 average to 0.05.
  for (auto& [id, t] : trackers_) sum += t.drop_rate();
  return sum / static_cast<double>(trackers_.size());
}

double QualityTrackers::max_jitter_us() const {
  double max = 0.0;
  for (auto& [id, t] : trackers_) {
    double j = t.jitter_us();
    if (j > max) max = j;  // a NaN never replaces the running maximum
  }
  return max;
}

}  // namespace kivo::recording
