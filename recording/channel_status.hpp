#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "recording/quality.hpp"

namespace kivo::recording {

/// Data-flow status of one channel.
struct ChannelStatusEntry {
  std::optional<std::uint64_t> offline_since_ns;
  std::optional<std::uint64_t> last_downtime_ms;
  bool offline = false;
  bool has_data = false;
};

/// Decides per channel whether data still flows; a channel goes offline when
/// no frame arrived for a timeout derived from its rate.
class ChannelStatusTracker {
 public:
  ChannelStatusTracker() = default;
  /// One entry per configured channel.
  void add_channel(std::uint16_t channel_id) { entries_[channel_id]; }

  /// Records a frame arrival; true when the channel's status changed.
  bool on_frame(std::uint16_t channel_id, std::uint64_t t_ns);
  /// Marks silent channels offline at `now_ns`; true when any changed. The
  /// caller then publishes (see `EncoderState`).
  bool mark_silent(const QualityTrackers& trackers, std::uint64_t now_ns);
  /// Timeout for a channel in ms (clamped to [300, 5000]).
  std::uint64_t timeout_ms(const QualityTracker& tracker) const;

  const ChannelStatusEntry* find(std::uint16_t channel_id) const;

  double timeout_factor = 48.0;
  std::uint64_t min_timeout_ms = 300;
  std::uint64_t max_timeout_ms = 5000;

 private:
  std::map<std::uint16_t, ChannelStatusEntry> entries_;
};

/// One channel's health at `now_ns`.
ChannelHealth snapshot_health(const QualityTracker& tracker, std::uint16_t channel_id,
                              std::uint64_t now_ns,
                              const std::map<std::uint16_t, std::string>& topics,
                              const ChannelStatusTracker& status);

}  // namespace kivo::recording
