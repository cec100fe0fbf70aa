/*
 * Groups frame times across channels to measure how far apart they lie. push and flush_if_stale
 * both close a window through take_group and hand the result to SyncStats::record_group, which
 * keeps the running figures.
 */
#include "recording/sync.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "recording/clock.hpp"

namespace kivo::recording {

void SyncStats::record_group(const SyncGroup& group) {
  last_offset_ns = group.spread_ns;
  total_offset_ns += group.spread_ns;
  max_offset_ns = std::max(max_offset_ns, group.spread_ns);
  ++group_count;
  auto present = static_cast<unsigned>(std::count(group.present.begin(), group.present.end(), true));
  if (present >= min_complete_channels) ++complete_group_count;
}

void SyncWindow::push(std::uint16_t channel_id, std::uint64_t t_ns, SyncStats& stats) {
  auto it = channel_index_.find(channel_id);
  if (it == channel_index_.end()) return;
  auto index = it->second;
  // Slots therefore hold only indexes below num_channels_, so a full count in push means that
  // every channel is present.
  if (index >= num_channels_) {
    KIVO_WARN("kivo_recording::sync",
              "sync window received out-of-range channel id channel_id={} num_channels={}", index,
              num_channels_);
    return;
  }
  // A newer frame of the same channel replaces the waiting one.
  slots_[index] = t_ns;
  if (slots_.size() >= num_channels_) {
    if (auto group = take_group()) stats.record_group(*group);
  }
}

std::optional<SyncGroup> SyncWindow::take_group() {
  if (slots_.empty()) return std::nullopt;
  std::uint64_t lo = UINT64_MAX, hi = 0;
  for (auto& [idx, t] : slots_) {
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  SyncGroup group;
  group.present.assign(num_channels_, false);
  for (auto& [idx, t] : slots_) {
    if (idx < num_channels_) group.present[idx] = true;
  }
  // Times 100, 130 and 110 give a spread of 30. With one slot it is 0.
  group.spread_ns = hi - lo;
  slots_.clear();
  return group;
}

void SyncWindow::flush_if_stale(std::optional<std::uint64_t> now_ns, SyncStats& stats) {
  if (slots_.empty() || !now_ns) return;
  std::uint64_t oldest = UINT64_MAX;
  for (auto& [idx, t] : slots_) oldest = std::min(oldest, t);
  // Age is taken from the oldest slot, so newer frames on other channels do not postpone the
  // flush.
  if (sat_sub(*now_ns, oldest) > kStaleAfterNs) {
    if (auto group = take_group()) stats.record_group(*group);
  }
}

}  // namespace kivo::recording
