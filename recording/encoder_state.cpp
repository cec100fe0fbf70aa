#include "recording/encoder_state.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace kivo::recording {

namespace {

std::map<std::uint16_t, std::uint32_t> rates_of(const std::vector<EncoderState::Channel>& chs) {
  std::map<std::uint16_t, std::uint32_t> out;
  for (auto& c : chs) out[c.channel_id] = c.expected_rate_hz;
  return out;
}

std::map<std::uint16_t, std::uint16_t> index_of(const std::vector<EncoderState::Channel>& chs) {
  std::map<std::uint16_t, std::uint16_t> out;
  for (std::size_t i = 0; i < chs.size(); ++i) {
    out[chs[i].channel_id] = static_cast<std::uint16_t>(i);
  }
  return out;
}

}  // namespace

EncoderState::EncoderState(const std::vector<Channel>& channels, Outputs outputs,
                           const Clock& clock)
    : clock_(clock),
      outputs_(std::move(outputs)),
      trackers_(rates_of(channels)),
      sync_(index_of(channels), static_cast<unsigned>(channels.size())),
      alerts_(AlertEvaluator::default_rules(), outputs_.send_alert),
      last_metrics_publish_(clock.monotonic()) {
  sync_stats_.min_complete_channels = static_cast<unsigned>(channels.size());
  for (auto& c : channels) {
    status_.add_channel(c.channel_id);
    topics_[c.channel_id] = c.topic;
  }
}

std::uint64_t EncoderState::frame_time(std::uint64_t log_time) {
  last_log_time_ = std::max(log_time, last_log_time_);
  return last_log_time_;
}

void EncoderState::on_written(std::uint16_t channel_id, std::uint64_t t) {
  trackers_.record_frame(channel_id, t);
  sync_.push(channel_id, t, sync_stats_);
  if (status_.on_frame(channel_id, t)) publish_metrics();
}

void EncoderState::on_paused_frame(std::uint16_t channel_id, std::uint64_t t) {
  trackers_.record_frame(channel_id, t);
  if (status_.on_frame(channel_id, t)) publish_metrics();
}

void EncoderState::on_drained(std::uint16_t channel_id, std::uint64_t t) {
  trackers_.record_frame(channel_id, t);
  sync_.push(channel_id, t, sync_stats_);
}

void EncoderState::flush_sync_if_stale() {
  std::optional<std::uint64_t> now;
  if (!clock_.wall_before_epoch()) now = clock_.wall_ns();
  sync_.flush_if_stale(now, sync_stats_);
}

void EncoderState::on_write_failed(const RecordingError& error) {
  if (write_failed_) return;
  write_failed_ = true;
  // One line for the whole failure: every later frame fails the same way.
  KIVO_ERROR("kivo_recording::encoder", "MCAP file no longer writable, frames are dropped: {}",
             error);
  alerts_.fire(RecordingAlert{std::string(kWriteErrorMetric), 1.0, 0.0, error.message()});
}

void EncoderState::tick(std::uint8_t state, std::chrono::steady_clock::time_point run_start,
                        std::uint64_t frames_written) {
  bool changed = status_.mark_silent(trackers_, clock_.wall_ns());
  if (changed || clock_.monotonic() - last_metrics_publish_ >= std::chrono::seconds(1)) {
    publish_metrics();
    publish_status(state, run_start, frames_written);
  }
}

void EncoderState::publish_metrics() {
  if (trackers_.empty()) {
    last_metrics_publish_ = clock_.monotonic();
    return;
  }
  QualityMetrics m;
  m.frame_drop_rate = trackers_.mean_drop_rate();
  m.frame_jitter_us = trackers_.max_jitter_us();
  auto now = clock_.wall_ns();
  m.sync_rate = sync_stats_.group_count > 0
                    ? static_cast<double>(sync_stats_.complete_group_count) /
                          static_cast<double>(sync_stats_.group_count)
                    : 1.0;
  m.sync_offset_ms = static_cast<double>(sync_stats_.last_offset_ns) / 1e6;
  for (auto& [id, tracker] : trackers_.all()) {
    m.channels.push_back(snapshot_health(tracker, id, now, topics_, status_));
  }
  m.timestamp_ns = now;
  alerts_.evaluate({{"frame_drop_rate", m.frame_drop_rate},
                    {"sync_offset_ms", m.sync_offset_ms},
                    {"frame_jitter_us", m.frame_jitter_us}},
                   now);
  if (outputs_.publish_metrics) outputs_.publish_metrics(m);
  last_metrics_publish_ = clock_.monotonic();
}

double EncoderState::elapsed_s(std::chrono::steady_clock::time_point run_start) const {
  auto elapsed = clock_.monotonic() - run_start;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

void EncoderState::publish_status(std::uint8_t state,
                                  std::chrono::steady_clock::time_point run_start,
                                  std::uint64_t frames_written) {
  if (!outputs_.publish_status) return;
  outputs_.publish_status(RecordingStatus{frames_written, elapsed_s(run_start), state});
}

QualitySummary EncoderState::summary(double duration_s) const {
  QualitySummary s;
  for (auto& [id, t] : trackers_.all()) {
    s.total_frames += t.total_frames();
    s.dropped_frames += t.dropped_frames();
  }
  s.frame_drop_rate = trackers_.mean_drop_rate();
  if (sync_stats_.group_count > 0) {
    s.avg_sync_offset_ms = (static_cast<double>(sync_stats_.total_offset_ns) /
                            static_cast<double>(sync_stats_.group_count)) /
                           1e6;
    s.sync_rate = static_cast<double>(sync_stats_.complete_group_count) /
                  static_cast<double>(sync_stats_.group_count);
  } else {
    s.avg_sync_offset_ms = 0.0;
    s.sync_rate = trackers_.empty() ? 0.0 : 1.0;
  }
  s.max_sync_offset_ms = static_cast<double>(sync_stats_.max_offset_ns) / 1e6;
  s.spc_alert_count = alerts_.alerts_fired();
  s.duration_s = duration_s;
  return s;
}

}  // namespace kivo::recording
