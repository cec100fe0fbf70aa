#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "client/message/config.hpp"
#include "core/frame/frame.hpp"

namespace kivo::client {

using MonoClock = std::chrono::steady_clock;

/// (session_id, seq) of a tracked request.
using RetryKey = std::pair<std::uint32_t, std::uint32_t>;

/// A copy of a request's payload (the bytes between header and CRC) in
/// storage of its own, so tracking a request allocates nothing. Holds up to
/// a whole frame buffer; `size` is the payload's true length even beyond it.
struct PayloadCopy {
  std::array<std::uint8_t, core::frame::kFrameBufferSize> bytes;
  std::size_t size = 0;

  void assign(std::span<const std::uint8_t> payload) {
    size = payload.size();
    std::copy_n(payload.begin(), std::min(payload.size(), bytes.size()), bytes.begin());
  }
  /// The bytes kept: all of them unless the payload was larger than a frame.
  std::span<const std::uint8_t> span() const { return {bytes.data(), std::min(size, bytes.size())}; }
  bool whole() const { return size <= bytes.size(); }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(bytes.data()), std::min(size, bytes.size())};
  }
};

/// One tracked request.
struct RetryEntry {
  PayloadCopy payload;
  MonoClock::time_point first_sent_at;
  /// When the next retransmission (or the timeout) is due.
  MonoClock::time_point deadline;
  core::frame::PacketHeader header;
  /// Retransmissions made so far.
  std::uint32_t retry_count = 0;
};

/// The retransmission schedule of the tracked requests of one connection.
/// Not thread-safe: its owner guards it. A flat table: a connection has few
/// requests in flight, and its storage (payloads included) is reused, so
/// tracking allocates nothing once warm.
class RetryTracker {
 public:
  RetryTracker(RetryPolicy policy, std::uint32_t max_retries)
      : policy_(policy), max_retries_(max_retries) {}

  /// Starts tracking under the header's (session_id, seq), replacing an
  /// entry already there.
  void track(const core::frame::PacketHeader& header, std::span<const std::uint8_t> payload,
             MonoClock::time_point now);
  /// Stops tracking `key`; false when it was not tracked.
  bool remove(RetryKey key);
  /// Stops tracking every entry with this seq, whatever its session id.
  bool remove_seq(std::uint32_t seq);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  /// The earliest deadline; `time_point::max()` when nothing is tracked.
  MonoClock::time_point next_deadline() const;

  /// A retransmission due: header with the retransmission flag set.
  struct Retransmit {
    RetryKey key;
    core::frame::PacketHeader header;
    PayloadCopy payload;
    std::uint32_t retry_count;
  };
  /// A request whose retransmissions ran out; its entry is gone.
  struct Expired {
    RetryKey key;
    std::chrono::nanoseconds elapsed;
  };
  /// Collects what is due at `now` (appending to the vectors, which the
  /// caller reuses, so their storage is kept): entries below `max_retries`
  /// get their count raised and their deadline moved on, the others are
  /// removed.
  void scan(MonoClock::time_point now, std::vector<Retransmit>& retransmits,
            std::vector<Expired>& expired);

 private:
  void erase_at(std::size_t i);

  RetryPolicy policy_;
  std::uint32_t max_retries_;
  struct Slot {
    RetryKey key;
    RetryEntry entry;
  };
  std::vector<Slot> entries_;
};

}  // namespace kivo::client
