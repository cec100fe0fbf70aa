#include "recording/channel_status.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "recording/clock.hpp"

namespace kivo::recording {

bool ChannelStatusTracker::on_frame(std::uint16_t channel_id, std::uint64_t t) {
  auto it = entries_.find(channel_id);
  if (it == entries_.end()) return false;
  auto& e = it->second;
  if (!e.has_data) {
    e.has_data = true;
    return true;
  }
  if (!e.offline || !e.offline_since_ns || t <= *e.offline_since_ns) return false;
  e.last_downtime_ms = (t - *e.offline_since_ns) / 1'000'000;
  e.offline = false;
  e.offline_since_ns.reset();
  return true;
}

std::uint64_t ChannelStatusTracker::timeout_ms(const QualityTracker& tracker) const {
  double rate = tracker.expected_interval_us() != 0
                    ? 1'000'000.0 / static_cast<double>(tracker.expected_interval_us())
                    : 0.0;
  if (!(rate > 0)) rate = tracker.actual_rate_hz();
  if (!(rate > 0)) return max_timeout_ms;
  double t = std::ceil(1000.0 / rate * timeout_factor);
  std::uint64_t ms;
  if (!(t > 0)) {
    ms = 0;
  } else if (t >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    ms = std::numeric_limits<std::uint64_t>::max();
  } else {
    ms = static_cast<std::uint64_t>(t);
  }
  return std::clamp(ms, min_timeout_ms, max_timeout_ms);
}

bool ChannelStatusTracker::mark_silent(const QualityTrackers& trackers, std::uint64_t now_ns) {
  if (trackers.empty()) return false;
  bool changed = false;
  for (auto& [id, e] : entries_) {
    if (!e.has_data || e.offline) continue;
    const auto* tracker = trackers.find(id);
    if (!tracker) continue;
    auto last = tracker->last_frame_time();
    if (!last) continue;
    auto age_ms = sat_sub(now_ns, *last) / 1'000'000;
    if (age_ms > timeout_ms(*tracker)) {
      e.offline = true;
      e.offline_since_ns = now_ns;
      changed = true;
    }
  }
  return changed;
}

const ChannelStatusEntry* ChannelStatusTracker::find(std::uint16_t channel_id) const {
  auto it = entries_.find(channel_id);
  return it == entries_.end() ? nullptr : &it->second;
}

ChannelHealth snapshot_health(const QualityTracker& tracker, std::uint16_t channel_id,
                              std::uint64_t now_ns,
                              const std::map<std::uint16_t, std::string>& topics,
                              const ChannelStatusTracker& status) {
  ChannelHealth h;
  if (auto last = tracker.last_frame_time()) h.last_frame_age_ms = sat_sub(now_ns, *last) / 1'000'000;
  if (auto it = topics.find(channel_id); it != topics.end()) h.channel_name = it->second;
  h.channel_id = channel_id;
  h.actual_hz = tracker.actual_rate_hz();
  h.drop_rate = tracker.drop_rate();
  h.jitter_us = tracker.jitter_us();
  const auto* entry = status.find(channel_id);
  h.is_online = entry && !entry->offline;
  if (entry) h.last_downtime_ms = entry->last_downtime_ms;
  return h;
}

}  // namespace kivo::recording
