#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace kivo::recording {

__extension__ typedef unsigned __int128 Uint128;

/// Result of closing the sync window.
struct SyncGroup {
  /// Position i is true when channel index i had an entry (payloads are
  /// always empty in a recording, so only presence is kept).
  std::vector<bool> present;
  std::uint64_t spread_ns = 0;
};

/// Sync statistics; all zero at start.
struct SyncStats {
  std::uint64_t last_offset_ns = 0;
  Uint128 total_offset_ns = 0;
  std::uint64_t max_offset_ns = 0;
  std::uint64_t group_count = 0;
  std::uint64_t complete_group_count = 0;
  unsigned min_complete_channels = 0;

  void record_group(const SyncGroup& group);
};

/// Keeps the newest frame time of each channel until every channel has one,
/// then closes a group; a group waiting longer than 200 ms closes incomplete.
class SyncWindow {
 public:
  SyncWindow(std::map<std::uint16_t, std::uint16_t> channel_index, unsigned num_channels)
      : channel_index_(std::move(channel_index)), num_channels_(num_channels) {}

  void push(std::uint16_t channel_id, std::uint64_t t_ns, SyncStats& stats);
  std::optional<SyncGroup> take_group();
  /// `now_ns` empty when the wall clock reads before the epoch.
  void flush_if_stale(std::optional<std::uint64_t> now_ns, SyncStats& stats);

  bool empty() const { return slots_.empty(); }
  static constexpr std::uint64_t kStaleAfterNs = 200'000'000;

 private:
  std::map<std::uint16_t, std::uint16_t> channel_index_;
  unsigned num_channels_;
  std::map<std::uint16_t, std::uint64_t> slots_;  // channel index -> frame time
};

}  // namespace kivo::recording
