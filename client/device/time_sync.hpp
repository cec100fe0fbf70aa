#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/awaitable.hpp"
#include "client/device/clock.hpp"
#include "client/error.hpp"
#include "client/message/manager.hpp"

namespace kivo::client {

/// Outcome of one successful time sync.
struct TimeSyncResult {
  /// The clock offset the device accepted, microseconds.
  std::int64_t offset_us = 0;
  /// Host monotonic time from query to answer, microseconds.
  std::int64_t round_trip_us = 0;
  /// Host wall-clock time the answer arrived (T4), microseconds since the epoch.
  std::uint64_t synced_at_us = 0;

  friend bool operator==(const TimeSyncResult&, const TimeSyncResult&) = default;
};

/// "TimeSyncResult(offset_us=.., round_trip_us=.., synced_at_us=..)".
std::string to_text(const TimeSyncResult& r);

namespace time_sync {

/// Largest gap between wall-clock and monotonic elapsed time of one
/// exchange before it counts as a clock jump, microseconds.
inline constexpr std::int64_t kClockJumpBoundUs = 50000;

/// The arithmetic of one exchange.
struct Computed {
  /// Negative NTP offset: (T2 + T3 - T1 - T4) / -2, truncated toward zero.
  std::int64_t drift = 0;
  /// `last` + drift.
  std::int64_t cumulative = 0;
  /// T4 - T1.
  std::int64_t utc_delta = 0;
};

/// Computes drift, new offset and wall delta from the four times and the
/// offset in force. The times come from outside, so every sum is taken wide
/// and each result saturates at the signed 64-bit range instead of wrapping.
Computed compute(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4,
                 std::int64_t last);
/// `compute` for devices that stamp signed microseconds (the network exchange).
Computed compute_signed(std::uint64_t t1, std::int64_t t2, std::int64_t t3, std::uint64_t t4,
                        std::int64_t last);

/// One exchange over `messages` for `session_id`: query (0x0c), answer
/// (0x0d), then the new offset (0x0e) and its answer (0x0f). On success, and
/// only then, stores the new offset into `offset`.
base::Awaitable<Result<TimeSyncResult>> sync_once(MessageManager messages,
                                                  std::uint32_t session_id,
                                                  std::shared_ptr<std::atomic<std::int64_t>> offset,
                                                  std::shared_ptr<const Clock> clock);
/// `sync_once` for a thread that waits on each answer itself (see
/// `MessageManager::request_blocking`); the same results.
Result<TimeSyncResult> sync_once_blocking(const MessageManager& messages, std::uint32_t session_id,
                                          std::shared_ptr<std::atomic<std::int64_t>> offset,
                                          std::shared_ptr<const Clock> clock);

}  // namespace time_sync
}  // namespace kivo::client
