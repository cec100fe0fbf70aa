/*
 * Tasks here hold a device's node token or follow its bridge until they are aborted; a bridge loss
 * moves the work from the watcher's callback to a detached thread, which may block. That thread
 * asks the network through a short-lived runtime of its own, waits, and then disconnects or
 * reconnects the device through the manager. Callback, watcher task and thread share one
 * WatchState: its flag admits one thread at a time, and its stop ends a pending wait. Before it
 * acts, a thread must obtain a Reconnect from the manager, and it hands that back on whatever path
 * it leaves.
 */
#include "sdk/manager/takeover.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/presence/keys.hpp"
#include "sdk/manager/manager.hpp"
#include "zenoh/session.hpp"

namespace kivo::sdk::manager {
namespace {

constexpr const char* kTarget = "kivo_sdk::manager";
// Exclusive upper bound in milliseconds, for the random draw and for the modulo in
// `handle_bridge_down`. It stays below the default rank step of 2000 ms, so the latest start of
// one rank (499 ms) comes before the earliest of the next (2000 ms).
constexpr std::uint32_t kJitterRange = 500;

using client::SessionHandle;

// The options come by value: the coroutine frame then keeps them, and the session source inside,
// alive while it is suspended.
asio::awaitable<client::Result<SessionHandle>> open_session(
    std::shared_ptr<const TakeoverOptions> options) {
  if (options->session) co_return co_await options->session();
  co_return co_await client::ZenohSession::get_or_open();
}

// Never returns. The awaiting task stays suspended with its locals alive, so whatever they own is
// released by the abort.
asio::awaitable<void> park() {
  for (;;) co_await base::sleep_for(std::chrono::hours(24));
}

/// Priorities of the device's live node tokens; a refused query gives none.
asio::awaitable<std::vector<std::uint32_t>> node_priorities(SessionHandle session,
                                                            std::string key) {
  std::vector<std::uint32_t> out;
  auto replies = session->liveliness().get(client::manager::node_token_pattern(key));
  if (!replies) co_return out;
  // Reads until the receiver ends. Error replies and keys that do not parse add nothing, and the
  // result keeps arrival order, so callers sort it or take the maximum themselves.
  for (;;) {
    auto reply = co_await replies->receiver().recv();
    if (!reply) break;
    if (!reply->is_ok()) continue;
    if (auto p = client::manager::parse_node_token(reply->sample().key)) out.push_back(*p);
  }
  co_return out;
}

/// Whether any reply to the device's alive query comes.
asio::awaitable<bool> alive_reply(SessionHandle session, std::string key) {
  auto replies = session->liveliness().get(client::zenoh_key::alive_key(key));
  if (!replies) co_return false;
  // Only the presence of a reply counts; its content is not looked at. A receiver that ends
  // without one gives false.
  auto first = co_await replies->receiver().recv();
  co_return first.has_value();
}

/// Waits as the options say; false once the watcher stopped.
bool pause(const WatchedDevice& device, std::chrono::milliseconds wait) {
  // A stop cannot interrupt the seam, so the state is checked once it returns.
  if (device.options->sleep) {
    device.options->sleep(wait);
    return !device.state->stopped();
  }
  return device.state->wait_for(wait);
}

/// Stops what a watcher task started when the task ends (aborted or not).
struct WatcherGuard {
  std::shared_ptr<WatchState> state;
  base::TaskHandle watcher;
  ~WatcherGuard() {
    watcher.abort();
    state->stop();
  }
};

// Nothing joins the thread, so `body` must own all it uses; the callbacks capture the device by
// value for that reason.
template <class Body>
void start_thread(Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    // Without a thread the event is dropped; the flag stays set.
  }
}

// Lets a plain thread block on the coroutine queries. Null when the runtime cannot be built: a
// takeover then gives up, while a grace check counts the bridge as down.
std::unique_ptr<base::Runtime> private_runtime() {
  auto made = base::try_make([] { return base::Runtime::multi_thread("kivo-takeover", 2); });
  return made ? std::move(*made) : nullptr;
}

}  // namespace

void WatchState::stop() {
  {
    // The flag changes under the mutex, so a waiter cannot miss it between testing the predicate
    // and going to sleep.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool WatchState::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool WatchState::wait_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // The inner call returns the predicate's last value, so a stop before or during the wait gives
  // false, and a spurious wakeup just goes on waiting.
  return !cv_.wait_for(lock, wait, [&] { return stopped_; });
}

WatchedDevice watched_device(std::weak_ptr<SdkManager> manager, std::string name, std::string sn,
                             std::shared_ptr<const TakeoverOptions> options) {
  WatchedDevice d;
  d.manager = std::move(manager);
  d.name = std::move(name);
  // Derived before `sn` is moved from on the next line.
  d.key = client::manager::sanitize_name(sn);
  d.sn = std::move(sn);
  d.options = std::move(options);
  // The baseline that `begin_acting` later passes to the manager. It has to be read when the
  // watcher is set up, not when the bridge goes, or a user's disconnect in between would go
  // unnoticed.
  if (auto m = d.manager.lock()) d.disconnects = m->user_disconnects(d.name);
  return d;
}

std::uint32_t random_jitter() {
  // One generator per thread, so concurrent takeovers draw without a lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, kJitterRange - 1)(gen);
}

std::string wait_text(std::chrono::milliseconds wait) {
  // 999 ms prints as whole milliseconds; from 1000 ms on, the double keeps the fraction that whole
  // seconds would cut off.
  if (wait < std::chrono::seconds(1)) return fmt::format("{}", wait);
  return fmt::format("{}", std::chrono::duration<double>(wait));
}

// ------------------------------------------------------------ node token

asio::awaitable<void> node_token_task(std::shared_ptr<const TakeoverOptions> options,
                                      base::oneshot::Sender<NodeTokenReply> reply,
                                      std::string key) {
  // Each return below first sends a reply, and success sends one before parking, so the receiver
  // learns the outcome while the task lives on.
  auto session = co_await open_session(options);
  if (!session) {
    KIVO_ERROR(kTarget, "Failed to get Zenoh session for @node token: {}",
               session.error().message());
    (void)reply.send(NodeTokenReply{false, 0});
    co_return;
  }
  // A key that is no single segment would query and declare for other devices.
  if (auto ok = client::manager::check_device_key(key); !ok) {
    KIVO_WARN(kTarget, "Failed to declare @node token: {}", ok.error().message());
    (void)reply.send(NodeTokenReply{false, 0});
    co_return;
  }
  // Live priorities 1 and 4 give 5, and none gives 1. Query and declaration are separate steps, so
  // two nodes arriving together can take the same number; the jitter then spreads their takeovers.
  auto live = co_await node_priorities(*session, key);
  std::uint32_t largest = live.empty() ? 0 : *std::max_element(live.begin(), live.end());
  // A foreign token at the top of the range must not wrap us to the front.
  std::uint32_t priority =
      largest == std::numeric_limits<std::uint32_t>::max() ? largest : largest + 1;
  auto token = (*session)->liveliness().declare_token(
      fmt::format("{}/{}/@node/{}", client::manager::kKeyPrefix, key, priority));
  if (!token) {
    KIVO_WARN(kTarget, "Failed to declare @node token: {}", token.error().message());
    (void)reply.send(NodeTokenReply{false, 0});
    co_return;
  }
  KIVO_INFO(kTarget, "[{}] Declared @node token (priority={})", key, priority);
  (void)reply.send(NodeTokenReply{true, priority});
  co_await park();  // the token lives in this frame until the task is aborted
}

// -------------------------------------------------------------- watchers

asio::awaitable<void> bridge_watcher_task(WatchedDevice device, std::uint64_t base_delay_ms,
                                          std::uint32_t priority) {
  // Created before the first await, so early returns and aborts also stop the state and with it a
  // pending takeover.
  WatcherGuard guard{device.state, {}};
  auto session = co_await open_session(device.options);
  if (!session) {
    KIVO_ERROR(kTarget, "Failed to get Zenoh session for watcher: {}", session.error().message());
    co_return;
  }
  if (auto ok = client::manager::check_device_key(device.key); !ok) {
    KIVO_ERROR(kTarget, "Failed to start bridge watcher for '{}': {}", device.name,
               ok.error().message());
    co_return;
  }
  // The callback holds its own copy of the device, but the copy shares the state pointer with
  // `guard`, so a stop made here is seen there.
  auto watcher = co_await client::watcher::start_watcher(
      *session, device.sn, on_bridge_down(device, base_delay_ms, priority));
  if (!watcher) {
    KIVO_ERROR(kTarget, "Failed to start bridge watcher for '{}': {}", device.name,
               watcher.error());
    co_return;
  }
  // From here on, ending this task aborts the watcher too.
  guard.watcher = *watcher;
  KIVO_INFO(kTarget, "Started bridge watcher for '{}' (sn: {}, priority={})", device.name,
            device.sn, priority);
  co_await park();
}

// Runs the same steps as `bridge_watcher_task`, but its callback drops the device instead of
// taking over, so it needs neither priority nor delay.
asio::awaitable<void> disconnect_only_watcher_task(WatchedDevice device) {
  WatcherGuard guard{device.state, {}};
  auto session = co_await open_session(device.options);
  if (!session) {
    KIVO_ERROR(kTarget, "Failed to get Zenoh session for disconnect watcher: {}",
               session.error().message());
    co_return;
  }
  if (auto ok = client::manager::check_device_key(device.key); !ok) {
    KIVO_ERROR(kTarget, "Failed to start disconnect-only watcher for '{}': {}", device.name,
               ok.error().message());
    co_return;
  }
  auto watcher = co_await client::watcher::start_watcher(*session, device.sn,
                                                         on_bridge_down_disconnect_only(device));
  if (!watcher) {
    KIVO_ERROR(kTarget, "Failed to start disconnect-only watcher for '{}': {}", device.name,
               watcher.error());
    co_return;
  }
  guard.watcher = *watcher;
  KIVO_INFO(kTarget, "Started disconnect-only bridge watcher for '{}' (sn: {})", device.name,
            device.sn);
  co_await park();
}

// ------------------------------------------------------------- callbacks

client::watcher::WatchCallback on_bridge_down(WatchedDevice device, std::uint64_t base_delay_ms,
                                              std::uint32_t priority) {
  return [device = std::move(device), base_delay_ms, priority](std::string key) {
    // A stopped watcher may still be draining its last events.
    if (key != device.key || device.state->stopped()) return;
    // The exchange tests and sets in one step, so of two simultaneous events only one starts a
    // thread.
    if (device.state->takeover_in_progress.exchange(true)) {
      KIVO_DEBUG(kTarget, "Takeover already in progress, skipping duplicate bridge-down event");
      return;
    }
    // The takeover sleeps and blocks on queries, which must not happen in the watcher's callback.
    start_thread(
        [device, base_delay_ms, priority] { handle_bridge_down(device, base_delay_ms, priority); });
  };
}

client::watcher::WatchCallback on_bridge_down_disconnect_only(WatchedDevice device) {
  return [device = std::move(device)](std::string key) {
    if (key != device.key || device.state->stopped()) return;
    // Taken before the warning, so repeated events during a grace check neither log nor start a
    // thread.
    if (device.state->takeover_in_progress.exchange(true)) return;
    KIVO_WARN(kTarget, "[{}] Bridge down (sn={}), re-checking after grace period", device.name,
              device.key);
    start_thread([device] { recheck_after_grace(device); });
  };
}

// --------------------------------------------------------------- threads

namespace {

/// The manager and the reconnect of a thread that may act on its device:
/// none when the watcher stopped or the user disconnected the device since
/// the watcher started. Marked: tests assert the log line.
std::pair<std::shared_ptr<SdkManager>, std::shared_ptr<Reconnect>> begin_acting(
    const WatchedDevice& device, bool go_on, std::string_view what) {
  // The lock keeps the manager alive while the thread acts; a manager already destroyed drops the
  // action just as a stop does.
  auto manager = go_on && !device.state->stopped() ? device.manager.lock() : nullptr;
  auto reconnect = manager ? manager->begin_reconnect(device.name, device.disconnects) : nullptr;
  if (!reconnect) {
    KIVO_DEBUG(kTarget, "[{}] Bridge watcher stopped; {} dropped", device.name, what);
    return {};
  }
  return {std::move(manager), std::move(reconnect)};
}

/// Ends the reconnect when the thread leaves, whatever way.
struct Acting {
  std::shared_ptr<SdkManager> manager;
  std::shared_ptr<Reconnect> reconnect;
  // A user's disconnect of the name waits for this end, so it must come on early returns as well.
  ~Acting() {
    if (manager) manager->end_reconnect(reconnect);
  }
};

}  // namespace

void handle_bridge_down(WatchedDevice device, std::uint64_t base_delay_ms, std::uint32_t priority) {
  auto rt = private_runtime();
  if (!rt) return;  // abandoned; the flag stays set
  // A query without a result counts as rank 0, which leaves only the base delay and the jitter to
  // wait.
  const std::uint32_t rank =
      rt->block_on(query_bridge_rank(device.options, device.key, priority)).value_or(0);
  // The modulo also bounds a value from the seam: 700 becomes 200.
  const std::uint32_t jitter =
      (device.options->jitter ? device.options->jitter() : random_jitter()) % kJitterRange;
  // Rank 2 with a step of 2000, a base delay of 100 and a jitter of 34 waits 4134 ms. The sum is
  // formed in 64 bits, so a large rank does not wrap at 32.
  const auto wait = std::chrono::milliseconds(
      std::uint64_t{rank} * static_cast<std::uint64_t>(device.options->rank_step.count()) +
      base_delay_ms + jitter);
  KIVO_INFO(kTarget, "[{}] Bridge down, priority={}, rank={}, waiting {}", device.name, priority,
            rank, wait_text(wait));
  bool go_on = pause(device, wait);
  // Asked only after the wait, because a node of lower rank may have brought up a bridge in the
  // meantime.
  const bool exists =
      go_on && rt->block_on(bridge_exists(device.options, device.key)).value_or(false);
  rt->shutdown();
  rt.reset();
  auto [manager, reconnect] = begin_acting(device, go_on, "takeover");
  // The flag stays set on this return, so later events of this watcher start no thread.
  if (!reconnect) return;
  Acting acting{manager, reconnect};
  // Both branches disconnect and then reconnect by serial number; `exists` decides only what is
  // logged.
  if (exists) {
    KIVO_INFO(kTarget, "[{}] New bridge already exists, reconnecting via Zenoh", device.name);
    (void)manager->disconnect_for_reconnect(*reconnect);
    (void)manager->reconnect(*reconnect, device.sn);
  } else {
    // A failed disconnect does not end the takeover; the reconnect is tried all the same.
    if (auto r = manager->disconnect_for_reconnect(*reconnect); !r) {
      KIVO_DEBUG(kTarget, "Disconnect before takeover: {}", r.error());
    }
    auto r = manager->reconnect(*reconnect, device.sn);
    // Tested before the result, so a reconnect cut short by the user's disconnect is not reported
    // as a failed takeover.
    if (reconnect->cancelled.is_cancelled()) {
      KIVO_DEBUG(kTarget, "[{}] Bridge watcher stopped; takeover dropped", device.name);
    } else if (!r) {
      KIVO_WARN(kTarget, "[{}] Takeover failed: {}", device.name, r.error());
    } else {
      KIVO_INFO(kTarget, "[{}] Takeover succeeded (priority={})", device.name, priority);
    }
  }
  // Cleared after success and failure alike, so a later loss can start a new takeover.
  device.state->takeover_in_progress = false;
}

void recheck_after_grace(WatchedDevice device) {
  if (!pause(device, device.options->grace)) {
    KIVO_DEBUG(kTarget, "[{}] Bridge watcher stopped; grace check dropped", device.name);
    return;
  }
  bool alive = false;
  // Without a runtime or a query result `alive` stays false, and the thread goes on to disconnect.
  if (auto rt = private_runtime()) {
    alive = rt->block_on(alive_returned(device.options, device.key)).value_or(false);
    rt->shutdown();
  }
  if (alive) {
    KIVO_INFO(kTarget, "[{}] @alive returned within grace period; keeping connection", device.name);
    // Rearms the callback: the next loss gets a grace check of its own.
    device.state->takeover_in_progress = false;
    return;
  }
  // The state is tested again here, since the watcher may have stopped while the query ran.
  auto [manager, reconnect] = begin_acting(device, true, "grace check");
  if (!reconnect) return;
  Acting acting{manager, reconnect};
  KIVO_WARN(kTarget, "[{}] Bridge still down, disconnecting", device.name);
  if (auto r = manager->disconnect_for_reconnect(*reconnect); !r) {
    KIVO_WARN(kTarget, "[{}] Disconnect on bridge-down failed: {}", device.name, r.error());
    // After a failure the watcher's next event may try again.
    device.state->takeover_in_progress = false;
  }
  // On success the disconnect stopped the watcher that owns the flag.
}

// --------------------------------------------------------------- queries

asio::awaitable<std::uint32_t> query_bridge_rank(std::shared_ptr<const TakeoverOptions> options,
                                                 std::string key, std::uint32_t priority) {
  auto session = co_await open_session(options);
  if (!session) {
    KIVO_ERROR(kTarget, "Failed to get Zenoh session for rank query: {}",
               session.error().message());
    co_return 0;
  }
  auto live = co_await node_priorities(*session, key);
  // Live priorities 7, 2 and 4 sort to 2, 4, 7, so priority 4 has rank 1. Equal priorities share a
  // rank, as the search stops at the first match.
  std::sort(live.begin(), live.end());
  auto it = std::find(live.begin(), live.end(), priority);
  co_return it == live.end() ? 0 : static_cast<std::uint32_t>(it - live.begin());
}

asio::awaitable<bool> bridge_exists(std::shared_ptr<const TakeoverOptions> options,
                                    std::string key) {
  auto session = co_await open_session(options);
  if (!session) {
    KIVO_ERROR(kTarget, "Failed to get Zenoh session for bridge check: {}",
               session.error().message());
    co_return false;
  }
  co_return co_await alive_reply(*session, key);
}

asio::awaitable<bool> alive_returned(std::shared_ptr<const TakeoverOptions> options,
                                     std::string key) {
  auto session = co_await open_session(options);
  if (!session) co_return false;
  co_return co_await alive_reply(*session, key);
}

}  // namespace kivo::sdk::manager
