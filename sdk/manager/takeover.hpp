#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/awaitable.hpp"
#include "base/cancel.hpp"
#include "base/channel/oneshot.hpp"
#include "client/error.hpp"
#include "client/zenoh/network_session.hpp"
#include "client/zenoh/watcher.hpp"
#include "sdk/manager/ports.hpp"

// How the SDK processes sharing a device over the network coordinate: each
// node of a device holds a node token ordered by arrival, and a watcher
// follows the device's bridge. When the bridge goes, the nodes take over in
// token order, or (without takeover) drop the device after a grace period.
namespace kivo::sdk::manager {

/// Where the coordination tasks get the network session from.
using SessionSource = std::function<base::Awaitable<client::Result<client::SessionHandle>>()>;

/// Timing and session of the node tokens, watchers and takeovers. The
/// defaults are the production ones; tests shorten the waits or record them.
struct TakeoverOptions {
  /// Added to the takeover wait per rank among the device's nodes.
  std::chrono::milliseconds rank_step{2000};
  /// How long a disconnect-only watcher waits before it looks for the bridge again.
  std::chrono::milliseconds grace{2000};
  /// Called with each takeover or grace wait instead of waiting. Empty: the
  /// thread waits, and stops waiting once its watcher stopped.
  std::function<void(std::chrono::milliseconds)> sleep;
  /// The takeover's jitter in milliseconds (0..499). Empty: a random draw,
  /// so nodes woken by one event do not wake together.
  std::function<std::uint32_t()> jitter;
  /// Empty: the process-wide session.
  SessionSource session;
};

/// One watcher's state, shared by the watcher task, its callback and the
/// thread that callback starts.
class WatchState {
 public:
  /// Set while a takeover or grace check runs for the watcher.
  std::atomic<bool> takeover_in_progress{false};

  /// The watcher stopped (disconnect or a new connect of the name): a
  /// pending thread ends without acting.
  void stop();
  bool stopped() const;
  /// Waits `wait` or until stopped; true when the full wait passed unstopped.
  bool wait_for(std::chrono::milliseconds wait);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

/// A takeover or grace check acting on a device name: registered with the
/// manager from the moment it disconnects or connects the device until it
/// ends. A user's disconnect of the name cancels it and waits for its end.
struct Reconnect {
  explicit Reconnect(std::string device_name) : name(std::move(device_name)) {}
  const std::string name;
  /// Cancelled by a user's disconnect; the reconnect stops at its next step
  /// (a network connect at its pending query or retry pause) and registers
  /// nothing.
  base::CancellationToken cancelled;
};

/// A device as its watcher knows it.
struct WatchedDevice {
  /// The manager that connected it; the takeover and grace threads
  /// disconnect and connect through it.
  std::weak_ptr<SdkManager> manager;
  std::string name;
  std::string sn;
  /// The serial number with every "." as "_".
  std::string key;
  std::shared_ptr<const TakeoverOptions> options;
  std::shared_ptr<WatchState> state = std::make_shared<WatchState>();
  /// The user's disconnects of the name when the watcher started: after a
  /// later one, the watcher's takeovers and grace checks never act.
  std::uint64_t disconnects = 0;
};

WatchedDevice watched_device(std::weak_ptr<SdkManager> manager, std::string name, std::string sn,
                             std::shared_ptr<const TakeoverOptions> options);

/// Declares "kivo/{key}/@node/{p}", p one more than the highest node
/// priority alive, reports it into `reply` and holds the token until
/// aborted. A failure reports not declared.
base::Awaitable<void> node_token_task(std::shared_ptr<const TakeoverOptions> options,
                                      base::oneshot::Sender<NodeTokenReply> reply, std::string key);

/// Follows the device's bridge until aborted; a loss starts a takeover.
/// Stopping it stops the watcher and cancels a pending takeover.
base::Awaitable<void> bridge_watcher_task(WatchedDevice device, std::uint64_t base_delay_ms,
                                          std::uint32_t priority);
/// Follows the device's bridge until aborted; a loss starts a grace check.
base::Awaitable<void> disconnect_only_watcher_task(WatchedDevice device);

/// The bridge watcher's callback: for the device's own key, starts one
/// takeover thread at a time. Never blocks.
client::watcher::WatchCallback on_bridge_down(WatchedDevice device, std::uint64_t base_delay_ms,
                                              std::uint32_t priority);
/// The disconnect-only watcher's callback: for the device's own key, starts
/// one grace thread at a time. Never blocks.
client::watcher::WatchCallback on_bridge_down_disconnect_only(WatchedDevice device);

/// Body of the takeover thread: waits by rank, then reconnects the device
/// by serial number: directly when a fresh discovery finds it (becoming its
/// bridge), else through a new bridge.
void handle_bridge_down(WatchedDevice device, std::uint64_t base_delay_ms, std::uint32_t priority);
/// Body of the grace thread: keeps the device when its bridge is back, else
/// disconnects it.
void recheck_after_grace(WatchedDevice device);

/// Position of `priority` among the live node priorities of the device,
/// ascending; 0 when it is not among them or the session is unavailable.
base::Awaitable<std::uint32_t> query_bridge_rank(std::shared_ptr<const TakeoverOptions> options,
                                                 std::string key, std::uint32_t priority);
/// Whether the device's bridge token is alive (logs a session failure).
base::Awaitable<bool> bridge_exists(std::shared_ptr<const TakeoverOptions> options,
                                    std::string key);
/// Whether the device's bridge token is alive (silent on a session failure).
base::Awaitable<bool> alive_returned(std::shared_ptr<const TakeoverOptions> options,
                                     std::string key);

/// The takeover's jitter when no seam gives one: a random draw in 0..499 ms,
/// so nodes of equal priority woken by one event do not wake together.
std::uint32_t random_jitter();

/// "734ms", "3.27s": a wait as the takeover log shows it.
std::string wait_text(std::chrono::milliseconds wait);

}  // namespace kivo::sdk::manager
