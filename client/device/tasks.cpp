/*
 * Runs a session's background work: a heartbeat loop that gives the session up after too many
 * misses in a row, and clock syncs on a timer or on demand. Both sides meet in one shared state
 * object. The heartbeat is bound to the session id and generation it was started with, while a
 * sync reads the id from the link, where 0 means no session. Giving up resets the link, so later
 * syncs find id 0 and send nothing.
 */
#include <chrono>

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/num_text.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "client/device/shared.hpp"
#include "client/device/wire.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client {
namespace {

constexpr std::string_view kTarget = "kivo_client::device";
namespace fr = core::frame;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

bool session_invalid(fr::ProtocolStatus s) {
  return s == fr::ProtocolStatus::SessionExpired || s == fr::ProtocolStatus::SessionNotFound ||
         s == fr::ProtocolStatus::InvalidSession;
}

// The closed flag and the link reset come before the callback, so the callback already finds the
// session gone. It runs inline on this task, and the message manager is shut down after it
// returns.
asio::awaitable<void> give_up(const MessageManager& messages, ClientDevice::Shared& shared,
                              const std::shared_ptr<const DisconnectCallback>& on_disconnect,
                              DisconnectReason reason) {
  shared.session_closed.store(true);
  shared.reset_link();
  if (on_disconnect && *on_disconnect) (*on_disconnect)(reason);
  (void)co_await messages.shutdown();
}

}  // namespace

asio::awaitable<void> heartbeat_task(MessageManager messages,
                                     std::shared_ptr<ClientDevice::Shared> shared,
                                     std::shared_ptr<const DisconnectCallback> on_disconnect,
                                     std::uint32_t session_id, std::uint16_t interval_ms,
                                     std::uint64_t generation) {
  const milliseconds interval(interval_ms);
  std::uint32_t failures = 0;
  // The generation test also ends a task replaced by a later start, even if the stop flag reads
  // false by then.
  auto stopped = [&] {
    return shared->heartbeat_stop.load() || shared->heartbeat_generation.load() != generation;
  };
  while (!stopped()) {
    const auto cycle_start = Steady::now();
    if (shared->miss_limit_changed.exchange(false)) {
      KIVO_INFO(kTarget, "Heartbeat failures reset by set_session_timeout_count");
      failures = 0;
    }
    bool ok = false;
    auto frame = fr::request::build_heartbeat(session_id, shared->clock->wall_us());
    // Two layers of failure: an empty outer result means the interval ran out, an inner error
    // means the request itself failed. With a 1000 ms interval and a 3500 ms request time-out, the
    // interval ends the wait first.
    auto outcome = co_await base::with_timeout(messages.request(std::move(frame)), interval);
    // A link closed meanwhile (disconnect, a new connect) fails every
    // request: that is its end, not a heartbeat failure to report.
    if (stopped()) break;
    // Used for the log lines; the threshold check loads the limit again, so a change made in
    // between still counts there.
    const std::uint32_t limit = shared->session_timeout_count.load();
    if (!outcome) {
      ++failures;
      KIVO_WARN(kTarget, "Heartbeat timeout ({}/{})", failures, limit);
    } else if (!*outcome) {
      ++failures;
      KIVO_WARN(kTarget, "Heartbeat failed ({}/{}): error={}", failures, limit,
                outcome->error().debug_text());
    } else {
      auto status = fr::payload::decode_response_status((*outcome)->payload());
      if (!status) {
        KIVO_WARN(kTarget, "Failed to parse heartbeat response: {}", status.error());
        ++failures;
      } else if (status->code == 0) {
        KIVO_TRACE(kTarget, "Heartbeat OK");
        failures = 0;
        ok = true;
      } else {
        const auto s = fr::status_from_code(status->code);
        KIVO_WARN(kTarget, "Heartbeat rejected: status={} ({})", s,
                  base::num::hex_upper(status->code, 4));
        // No miss counting here: the task keeps its session id for life, so another beat would
        // repeat the id just refused. Other non-zero statuses count as one miss.
        if (session_invalid(s)) {
          KIVO_ERROR(kTarget, "Session invalid ({}), disconnecting device immediately", s);
          co_await give_up(messages, *shared, on_disconnect, DisconnectReason::SessionInvalid);
          break;
        }
        ++failures;
      }
    }
    // Checked again because the limit may have changed while the request was in flight; old misses
    // must not be measured against the new limit.
    if (shared->miss_limit_changed.exchange(false)) {
      KIVO_INFO(kTarget,
                "Heartbeat failures reset by set_session_timeout_count (before threshold check)");
      failures = 0;
    }
    if (failures >= shared->session_timeout_count.load()) {
      KIVO_ERROR(kTarget, "Heartbeat timeout: {} consecutive failures, disconnecting device",
                 failures);
      co_await give_up(messages, *shared, on_disconnect, DisconnectReason::HeartbeatTimeout);
      break;
    }
    // A cycle lasts at least one interval, failed or not: a link that fails
    // at once must not spend the miss limit in a burst.
    const auto elapsed = Steady::now() - cycle_start;
    // After a success the full interval follows the answer: at 1000 ms, a beat answered in 200 ms
    // is followed by the next at about 1200 ms. A failure after 200 ms waits the remaining 800 ms,
    // and a timed-out beat waits no more. With limit 3, a link failing at once is given up after
    // about 2000 ms, not immediately.
    if (ok || elapsed < interval) co_await base::sleep_for(ok ? interval : interval - elapsed);
  }
  KIVO_DEBUG(kTarget, "Heartbeat task stopped");
}

asio::awaitable<Result<TimeSyncResult>> locked_time_sync(
    MessageManager messages, std::shared_ptr<ClientDevice::Shared> shared) {
  const std::uint32_t session_id = shared->read_session_id();
  if (session_id == 0) co_return std::unexpected(ClientError::disconnected());
  // The guard lives until the awaited exchange has finished, which keeps syncs of this device from
  // overlapping.
  auto guard = co_await shared->sync_lock.lock();
  co_return co_await time_sync::sync_once(std::move(messages), session_id, shared->clock_offset,
                                          shared->clock);
}

// Takes the same lock as the coroutine syncs but blocks the calling thread for it. The holder may
// be a coroutine, so a call from the thread that must resume it would never return.
Result<TimeSyncResult> blocking_time_sync(const MessageManager& messages,
                                          const std::shared_ptr<ClientDevice::Shared>& shared) {
  const std::uint32_t session_id = shared->read_session_id();
  if (session_id == 0) return std::unexpected(ClientError::disconnected());
  auto guard = shared->sync_lock.lock_blocking();
  return time_sync::sync_once_blocking(messages, session_id, shared->clock_offset, shared->clock);
}

asio::awaitable<void> auto_time_sync_task(MessageManager messages,
                                          std::shared_ptr<ClientDevice::Shared> shared,
                                          milliseconds interval) {
  for (;;) {
    co_await base::sleep_for(interval);
    // Tested after the sleep, so a stop raised meanwhile prevents the next exchange but may go
    // unnoticed for up to one interval.
    if (shared->time_sync_stop.load()) {
      KIVO_DEBUG(kTarget, "Auto time sync task stopped");
      co_return;
    }
    // The id is read once the lock is held, as the session may end during the wait. The guard is
    // released at the end of each pass, before the next sleep, so other syncs are not held up for
    // an interval.
    auto guard = co_await shared->sync_lock.lock();
    const std::uint32_t session_id = shared->read_session_id();
    if (session_id == 0) {
      KIVO_DEBUG(kTarget, "auto sync skipped: session closed");
      continue;
    }
    auto r = co_await time_sync::sync_once(messages, session_id, shared->clock_offset,
                                           shared->clock);
    if (r) {
      KIVO_DEBUG(kTarget, "auto time sync: offset={}us rtt={}us", r->offset_us, r->round_trip_us);
    } else {
      KIVO_WARN(kTarget, "auto time sync failed (will retry on next tick): {}", r.error());
    }
  }
}

}  // namespace kivo::client
