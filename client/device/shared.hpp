#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/awaitable.hpp"
#include "base/channel/async_mutex.hpp"
#include "client/device/clock.hpp"
#include "client/device/device.hpp"

namespace kivo::client {

/// State a device shares with its heartbeat and time-sync tasks.
struct ClientDevice::Shared {
  explicit Shared(std::uint8_t miss_limit, std::shared_ptr<const Clock> c)
      : session_timeout_count(miss_limit), clock(std::move(c)) {}

  mutable std::shared_mutex link_mutex;
  LinkState link;

  std::atomic<bool> heartbeat_stop{false};
  /// Raised by every start and stop: a heartbeat task whose number is no
  /// longer current belongs to a closed link and ends without a word.
  std::atomic<std::uint64_t> heartbeat_generation{0};
  /// Set by the heartbeat when it gives the session up.
  std::atomic<bool> session_closed{false};
  std::atomic<bool> time_sync_stop{false};
  /// Raised by `set_session_timeout_count`; the heartbeat clears it.
  std::atomic<bool> miss_limit_changed{false};
  std::atomic<std::uint32_t> session_timeout_count;

  /// Held around every time-sync exchange.
  base::AsyncMutex sync_lock;
  std::shared_ptr<std::atomic<std::int64_t>> clock_offset =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<const Clock> clock;

  LinkState read_link() const {
    std::shared_lock lock(link_mutex);
    return link;
  }
  ConnectionState read_state() const {
    std::shared_lock lock(link_mutex);
    return link.state;
  }
  std::uint32_t read_session_id() const {
    std::shared_lock lock(link_mutex);
    return link.session_id;
  }
  /// Back to `Idle` with no session.
  void reset_link() {
    std::unique_lock lock(link_mutex);
    link.state = ConnectionState::Idle;
    link.session_id = 0;
    link.discover_record.reset();
    link.connected_at_ms = 0;
  }
};

/// Task bodies.
base::Awaitable<void> heartbeat_task(MessageManager messages,
                                     std::shared_ptr<ClientDevice::Shared> shared,
                                     std::shared_ptr<const DisconnectCallback> on_disconnect,
                                     std::uint32_t session_id, std::uint16_t interval_ms,
                                     std::uint64_t generation);
base::Awaitable<void> auto_time_sync_task(MessageManager messages,
                                          std::shared_ptr<ClientDevice::Shared> shared,
                                          std::chrono::milliseconds interval);
/// One exchange under the sync lock for the session in force.
base::Awaitable<Result<TimeSyncResult>> locked_time_sync(MessageManager messages,
                                                         std::shared_ptr<ClientDevice::Shared> shared);
/// The same for a thread that waits itself.
Result<TimeSyncResult> blocking_time_sync(const MessageManager& messages,
                                          const std::shared_ptr<ClientDevice::Shared>& shared);

}  // namespace kivo::client
