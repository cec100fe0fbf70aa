#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "client/message/config.hpp"
#include "core/frame/frame.hpp"

namespace kivo::client {

using MonoClock = std::chrono::steady_clock;

/// (session_id, seq) of a tracked request.
using RetryKey = std::pair<std::uint32_t, std::uint32_t>;

/// One tracked request.
struct RetryEntry {
  /// The bytes between header and CRC, shared with the queued frame (the
  /// frame buffer is immutable, so sharing it is as good as a copy).
  base::Bytes payload;
  MonoClock::time_point first_sent_at;
  /// When the next retransmission (or the timeout) is due.
  MonoClock::time_point deadline;
  core::frame::PacketHeader header;
  /// Retransmissions made so far.
  std::uint32_t retry_count = 0;
};

/// The retransmission schedule of the tracked requests of one connection.
/// Owned by the message actor; not thread-safe. A flat table: a connection
/// has few requests in flight, and its storage is reused, so tracking
/// allocates nothing once warm.
class RetryTracker {
 public:
  RetryTracker(RetryPolicy policy, std::uint32_t max_retries)
      : policy_(policy), max_retries_(max_retries) {}

  /// Starts tracking under the header's (session_id, seq), replacing an
  /// entry already there.
  void track(const core::frame::PacketHeader& header, base::Bytes payload,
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
    base::Bytes payload;
    std::uint32_t retry_count;
  };
  /// A request whose retransmissions ran out; its entry is gone.
  struct Expired {
    RetryKey key;
    std::chrono::nanoseconds elapsed;
  };
  /// Collects what is due at `now` (appending to the vectors, which the
  /// caller reuses): entries below `max_retries` get their count raised and
  /// their deadline moved on, the others are removed.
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
