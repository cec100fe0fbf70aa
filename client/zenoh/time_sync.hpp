#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/awaitable.hpp"
#include "base/channel/async_mutex.hpp"
#include "client/device/clock.hpp"
#include "client/device/time_sync.hpp"
#include "client/zenoh/network_session.hpp"

namespace kivo::client {

/// The clock state of one network device, shared by its backend, its
/// automatic task and every on-demand sync.
struct NetworkClock {
  explicit NetworkClock(std::shared_ptr<const Clock> c) : clock(std::move(c)) {}

  /// The offset the device last acknowledged, microseconds.
  std::atomic<std::int64_t> offset_us{0};
  /// Held across each exchange: overlapping exchanges would each derive
  /// their offset from the same cell and leave it unlike what the device
  /// applied last.
  base::AsyncMutex exchange;
  std::shared_ptr<const Clock> clock;
};

namespace proxy {

/// Period of the automatic time sync.
inline constexpr std::chrono::seconds kAutoTimeSyncPeriod{30};

/// One exchange on "kivo/{device}/@time_sync": probe ("probe", answered
/// with two little-endian i64 device times), then the new offset (i64 LE,
/// answered "ok"). The offset cell changes only on success. Exchanges of
/// one `NetworkClock` run one at a time.
base::Awaitable<Result<TimeSyncResult>> time_sync(std::string device, SessionHandle session,
                                                  std::shared_ptr<NetworkClock> clock);

/// The automatic task: one exchange at once; when it fails the task ends
/// (the device offers no time sync), else one every `period` for ever.
/// Logs under `kivo_client::backend`.
base::Awaitable<void> auto_time_sync(std::string device, SessionHandle session,
                                     std::shared_ptr<NetworkClock> clock,
                                     std::chrono::steady_clock::duration period = kAutoTimeSyncPeriod);

}  // namespace proxy
}  // namespace kivo::client
