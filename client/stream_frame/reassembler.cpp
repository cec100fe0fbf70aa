#include "client/stream_frame/reassembler.hpp"

#include <algorithm>
#include <string>

#include <fmt/core.h>

#include "base/log.hpp"

namespace kivo::client::stream {
namespace {
constexpr std::string_view kTarget = "kivo_client::message::reassembler";
}  // namespace

std::optional<Reassembler::Value> Reassembler::accept(const FragmentHeader& h,
                                                      std::span<const std::uint8_t> data,
                                                      Clock::time_point now) {
  const Key key{h.stream_id, h.timestamp};
  auto it = groups_.find(key);
  if (it == groups_.end()) {
    if (h.count > kMaxFragments) {
      KIVO_WARN(kTarget,
                "Fragment group rejected: total_fragments={} exceeds MAX_FRAGMENTS={} for "
                "stream_id={}, timestamp={}",
                h.count, kMaxFragments, h.stream_id, h.timestamp);
      return std::nullopt;
    }
    Group g;
    g.slots.resize(h.count);
    g.created_at = now;
    g.total_len = h.total_len;
    g.total = h.count;
    it = groups_.emplace(key, std::move(g)).first;
  }
  Group& g = it->second;
  if (h.count != g.total || h.total_len != g.total_len) {
    KIVO_WARN(kTarget, "Fragment group mismatch for stream_id={}, timestamp={}", h.stream_id,
              h.timestamp);
    return std::nullopt;
  }
  // A group of 0 fragments is complete as soon as it exists.
  if (g.total > 0) {
    const std::uint64_t bit = std::uint64_t{1} << (h.index % 64);
    if (h.index >= h.count || (g.received_mask & bit) != 0) return std::nullopt;
    g.received_mask |= bit;
    ++g.received;
    const std::uint64_t expected = std::uint64_t{h.index} * kFragmentDataSize;
    if (h.offset != expected) {
      KIVO_WARN(kTarget, "Fragment offset mismatch: expected {}, got {}", expected, h.offset);
    }
    g.slots[h.index].emplace(data.begin(), data.end());
  }
  if (g.received < g.total) return std::nullopt;

  // The announced length only bounds the result: a device cannot make us
  // allocate more than it actually sent.
  std::size_t have = 0;
  for (const auto& slot : g.slots) have += slot ? slot->size() : 0;
  std::vector<std::uint8_t> whole;
  whole.reserve(std::min<std::size_t>(have, g.total_len));
  for (auto& slot : g.slots) {
    if (slot) whole.insert(whole.end(), slot->begin(), slot->end());
  }
  if (whole.size() > g.total_len) whole.resize(g.total_len);
  groups_.erase(it);
  return Value{key.first, base::Bytes(std::move(whole))};
}

void Reassembler::expire(Clock::time_point now, const StreamPath& path_of) {
  // A lost value is said at WARN, once per stream and scan: a stream that
  // loses every value must not flood the log. The rest stay at DEBUG.
  std::map<std::uint16_t, std::pair<const Key*, std::size_t>> lost;  // first lost, and how many
  for (const auto& [key, g] : groups_) {
    if (now - g.created_at <= kGroupTimeout) continue;
    auto [it, first] = lost.try_emplace(key.first, &key, 0);
    ++it->second.second;
    if (!first) {
      KIVO_DEBUG(kTarget, "Fragment group timeout: stream_id={}, timestamp={}, received={}/{}",
                 key.first, key.second, g.received, g.total);
    }
  }
  for (const auto& [stream_id, first] : lost) {
    const Group& g = groups_.at(*first.first);
    // The user knows a stream by its path; the id only where none is known.
    const std::string_view path = path_of ? path_of(stream_id) : std::string_view();
    const std::string stream =
        path.empty() ? fmt::format("stream_id={}", stream_id) : fmt::format("stream={}", path);
    // Marked: tests assert this line.
    KIVO_WARN(kTarget, "Fragment group timeout: {}, timestamp={}, received={}/{}: value lost{}",
              stream, first.first->second, g.received, g.total,
              first.second > 1 ? fmt::format(" ({} more of this stream)", first.second - 1)
                               : std::string());
  }
  std::erase_if(groups_,
                [&](const auto& entry) { return now - entry.second.created_at > kGroupTimeout; });
}

}  // namespace kivo::client::stream
