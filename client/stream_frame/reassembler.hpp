#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "client/stream_frame/fragment.hpp"

namespace kivo::client::stream {

/// Joins the fragments of large stream values, one group per
/// (stream id, timestamp). Used by one task only.
class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kGroupTimeout = std::chrono::seconds(5);

  struct Value {
    std::uint16_t stream_id = 0;
    base::Bytes data;
  };

  /// Stores one fragment; the whole value once its last fragment came.
  std::optional<Value> accept(const FragmentHeader& h, std::span<const std::uint8_t> data,
                              Clock::time_point now);
  /// The resource path of a stream id; empty when unknown.
  using StreamPath = std::function<std::string_view(std::uint16_t)>;

  /// Drops groups older than the timeout. Their lost values are warned
  /// about by stream path where `path_of` knows it, else by stream id.
  void expire(Clock::time_point now, const StreamPath& path_of = {});
  std::size_t group_count() const { return groups_.size(); }

 private:
  struct Group {
    std::vector<std::optional<std::vector<std::uint8_t>>> slots;
    Clock::time_point created_at;
    std::uint64_t received_mask = 0;
    std::uint32_t total_len = 0;
    std::uint16_t received = 0;
    std::uint16_t total = 0;
  };
  using Key = std::pair<std::uint16_t, std::uint64_t>;

  std::map<Key, Group> groups_;
};

}  // namespace kivo::client::stream
