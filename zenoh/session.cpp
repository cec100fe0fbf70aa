/*
 * Runs a session from open to close and hands out the objects that act on it. Opening builds the
 * shared core, its runtime and its transport manager, then listens, connects, scouts and waits for
 * the first declarations. The awaitable form does this on a background worker, and can be
 * abandoned through a control block shared with that worker. Handles keep a weak reference to the
 * core, so a call made after the session is gone fails, does nothing or reports an empty state.
 * While a thread blocks on one of the session's queues, a driver lets it read the links itself.
 */
#include "zenoh/session.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/async.hpp"
#include "base/channel/oneshot.hpp"
#include "base/log.hpp"
#include "zenoh/keyexpr.hpp"
#include "zenoh/router.hpp"
#include "zenoh/scout.hpp"

namespace kz {

namespace {

constexpr const char* kLog = "zenoh::session";
// How long open waits for a connected node's initial declarations, from the
// start of the wait or, for a later link, from its opening.
constexpr std::chrono::milliseconds kInitialDeclarationsWait{500};
// Background reconnects start after this and double up to the cap.
constexpr std::chrono::milliseconds kRetryFirst{1000};
constexpr std::chrono::milliseconds kRetryCap{4000};
// A client without an endpoint gives up when scouting found nothing by then.
constexpr std::chrono::milliseconds kClientScoutWait{2000};
// A scouting peer waits at most this long for the peers that answered to
// link: on a loaded machine a link takes several hundred milliseconds, and a
// caller that bounds the open (3 s) must still get it in time.
constexpr std::chrono::milliseconds kScoutedLinkWait{2000};

// Turns a handle's weak reference into a strong one for the length of one call. An undeclared or
// moved-from handle has an empty reference, so it gets the same `Closed` error as one whose
// session is gone.
Result<std::shared_ptr<SessionCore>> live(const std::weak_ptr<SessionCore>& weak) {
  auto core = weak.lock();
  if (!core) return fail(ErrorKind::Closed, "session closed");
  return core;
}

// Links a waiting thread polls at most; the rest are read by the io thread.
constexpr std::size_t kMaxPolledLinks = 8;

// Lets a thread that waits on a session queue poll the links directly. The core owns this driver,
// so the driver refers back weakly: a strong reference would form a cycle and the core would never
// be destroyed.
class SessionDriver final : public base::detail::BlockingDriver {
 public:
  explicit SessionDriver(std::weak_ptr<SessionCore> core) : core_(std::move(core)) {}

  // Returns once `woken` is set or the deadline has passed. With no links to poll it still waits
  // on the wake descriptor alone, which is what happens on the io thread and while the session
  // closes.
  void wait(const std::atomic<bool>& woken, const std::shared_ptr<base::detail::WakeFd>& wake,
            std::optional<std::chrono::steady_clock::time_point> deadline) override {
    // The links polled for the whole wait: holding them keeps their io
    // thread from reading them meanwhile (a transport opened later is read
    // there). A link whose turn another thread has is polled again once
    // that one signals `wake`: its descriptor stays readable meanwhile.
    struct Held {
      // Empty once the link has ended, which marks the entry for removal at the end of the round.
      std::shared_ptr<Transport> transport;
      int fd = -1;
      bool busy = false;
    };
    std::vector<Held> held;
    for (auto& t : transports()) {
      // A negative descriptor means this thread may not poll the link; the entry is skipped and
      // needs no release later.
      const int fd = t->acquire_fd();
      if (fd >= 0) held.push_back({std::move(t), fd});
    }
    // Slot 0 belongs to the wake descriptor, hence the extra element. `of` runs parallel to `fds`:
    // `of[i]` is the link behind `fds[i]`, and `of[0]` stays null.
    std::array<pollfd, 1 + kMaxPolledLinks> fds{};
    std::array<Held*, 1 + kMaxPolledLinks> of{};
    while (!woken.load(std::memory_order_acquire)) {
      fds[0] = {wake->fd(), POLLIN, 0};
      std::size_t n = 1;
      // The poll set is rebuilt each round because links turn busy, come back or are removed in
      // between.
      for (Held& h : held) {
        if (h.busy) continue;  // polled again once its reader let go
        of[n] = &h;
        fds[n++] = {h.fd, POLLIN, 0};
      }
      timespec ts{};
      const timespec* timeout = nullptr;
      if (deadline) {
        // Clamped at zero because ppoll rejects a negative time-out. With 1.25 s left this gives
        // `tv_sec` 1 and `tv_nsec` 250000000; without a deadline the null pointer makes ppoll wait
        // without limit.
        const auto left = std::max(*deadline - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero());
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
        ts.tv_sec = static_cast<time_t>(s.count());
        ts.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - s).count());
        timeout = &ts;
      }
      // A time-out (0) or an interrupted call (-1) skips the reading and goes on to the deadline
      // check, since `revents` means nothing then.
      if (::ppoll(fds.data(), n, timeout, nullptr) > 0) {
        if (fds[0].revents != 0) {
          // Cleared before the loop looks at `woken` again, so a signal that arrives later shows
          // up in the next poll. The signal does not tell which reader let go, so all busy links
          // are polled again.
          wake->clear();
          for (Held& h : held) h.busy = false;
        }
        for (std::size_t i = 1; i < n; ++i) {
          // Any event leads to a read, hang-up and error included: poll reports those unasked, and
          // the read is what finds out that the link ended.
          if (fds[i].revents == 0) continue;
          switch (of[i]->transport->read_here(wake)) {
            case ReadHere::Busy:
              of[i]->busy = true;
              break;
            case ReadHere::Ended:
            case ReadHere::NotHere:
              // Its descriptor stays readable (shut down): let it go.
              of[i]->transport->release_fd();
              of[i]->transport.reset();
              break;
            case ReadHere::Done:
              break;
          }
        }
        // Removal waits until the round is over, because `of` holds pointers into `held` and
        // erasing moves the elements.
        std::erase_if(held, [](const Held& h) { return !h.transport; });
      }
      // Tested after the reading, so even a deadline already past gets one poll with a zero
      // time-out and takes in what is ready.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
    }
    // Ended links were released and erased above, so each acquired descriptor is released exactly
    // once.
    for (Held& h : held) h.transport->release_fd();
  }

 private:
  // The transports a waiting thread may read: none on the io thread, which
  // reads them anyway and must not wait for itself.
  std::vector<std::shared_ptr<Transport>> transports() {
    // Copies the shared pointers under the core's mutex, so the caller can poll without the lock
    // while faces come and go. With ten faces the first eight in map order are returned.
    std::vector<std::shared_ptr<Transport>> out;
    auto core = core_.lock();
    if (!core || core->closing.load() || core->manager->on_io_thread()) return out;
    std::lock_guard lock(core->mutex);
    for (const auto& [id, face] : core->faces) {
      if (out.size() == kMaxPolledLinks) break;
      out.push_back(face.transport);
    }
    return out;
  }

  std::weak_ptr<SessionCore> core_;
};

}  // namespace

// The only way to get a driver from outside, as its class is local to this file.
std::shared_ptr<base::detail::BlockingDriver> make_session_driver(std::weak_ptr<SessionCore> core) {
  return std::make_shared<SessionDriver>(std::move(core));
}

// Wraps the callback-style connect in a coroutine: the callback sends the result through a
// one-shot channel and the coroutine awaits it. The endpoint is taken by value so that it lives in
// the coroutine's frame.
asio::awaitable<Result<std::shared_ptr<Transport>>> connect_once(std::weak_ptr<SessionCore> weak,
                                                                 std::string endpoint) {
  auto [tx, rx] = base::oneshot::channel<Result<std::shared_ptr<Transport>>>();
  {
    // The strong reference ends with this block, before the await, so a connect in progress does
    // not keep the session alive.
    auto core = weak.lock();
    if (!core || core->closing.load()) co_return fail(ErrorKind::Closed, "session closed");
    // The sender sits in a shared pointer so that the callback can be copied; a sender captured
    // directly would make it move-only.
    core->manager->connect_async(endpoint, [tx = std::make_shared<decltype(tx)>(std::move(tx))](
                                               Result<std::shared_ptr<Transport>> r) mutable {
      (void)tx->send(std::move(r));
    });
  }
  auto r = co_await rx.recv();
  // No value means the sender was dropped without a result, which is reported as a closed session.
  // A failed connect arrives as a value and is passed on below.
  if (!r) co_return fail(ErrorKind::Closed, "session closed");
  co_return std::move(*r);
}

namespace {

// Keeps a transport to `endpoint`: reconnects after a loss or a failed
// first attempt, waiting 1 s and doubling up to 4 s between attempts. The
// new transport re-declares everything (see `SessionCore::on_open`).
asio::awaitable<void> keep_connected(std::weak_ptr<SessionCore> weak, std::string endpoint,
                                     std::shared_ptr<Transport> transport) {
  // Each round first watches the transport, if there is one, then sleeps and tries once. A null
  // `transport`, as after a failed first attempt, goes straight to the sleep.
  auto delay = kRetryFirst;
  for (;;) {
    if (transport) {
      std::optional<base::oneshot::Receiver<bool>> gone;
      {
        // Held for this block only, so that the long wait for a loss does not keep the core alive.
        auto core = weak.lock();
        if (!core) co_return;
        std::lock_guard lock(core->mutex);
        if (core->closed) co_return;
        // The transport may have ended before this point; it then has no face and counts as lost
        // at once. Look-up and registration share one hold of the mutex, so no removal made under
        // it can fall between them. The raw pointer is a sound key because `transport` keeps the
        // object, and so its address, in use.
        if (core->face_of.contains(transport.get())) {
          auto [tx, rx] = base::oneshot::channel<bool>();
          core->face_gone.insert_or_assign(transport.get(), std::move(tx));
          gone.emplace(std::move(rx));
        }
      }
      if (gone) {
        auto r = co_await gone->recv();
        if (!r) co_return;  // the session closed
      }
      KIVO_INFO(kLog, "link to {} lost; reconnecting", endpoint);
      // Lets go of the ended transport before the sleep. It also stays null if the next attempt
      // fails, so that the following round does not watch a dead link.
      transport.reset();
      delay = kRetryFirst;
    }
    co_await base::sleep_for(delay);
    auto r = co_await connect_once(weak, endpoint);
    if (r) {
      KIVO_INFO(kLog, "reconnected to {}", endpoint);
      // The new transport is watched from the next round on, which also sets the delay back once
      // this link is lost.
      transport = std::move(*r);
    } else if (r.error().kind == ErrorKind::Closed && !weak.lock()) {
      co_return;
    } else {
      KIVO_DEBUG(kLog, "reconnect to {} failed: {}", endpoint, r.error());
      // After failures the waits run 1000, 2000, 4000 ms and then stay at 4000, since the doubled
      // 8000 is cut to the cap.
      delay = std::min(delay * 2, kRetryCap);
    }
  }
}

}  // namespace

// ---- open and close ----------------------------------------------------------

/// Lets the caller of an asynchronous open abandon it.
struct OpenControl {
  // Guards `abandoned` and also the result slot of a blocking connect, which waits for either on
  // `cv`.
  std::mutex mutex;
  std::condition_variable cv;
  bool abandoned = false;

  // The flag is set under the mutex so that a waiter cannot miss it between testing its condition
  // and going to sleep. It is never set back.
  void abandon() {
    std::lock_guard lock(mutex);
    abandoned = true;
    cv.notify_all();
  }
};

namespace {

// A blocking connect that gives up when the open is abandoned.
Result<std::shared_ptr<Transport>> connect_blocking(SessionCore& core, const std::string& ep,
                                                    const std::shared_ptr<OpenControl>& ctl) {
  // Shared with the callback, which may run after an abandoned open has returned and then still
  // writes to live memory.
  auto slot = std::make_shared<std::optional<Result<std::shared_ptr<Transport>>>>();
  core.manager->connect_async(ep, [slot, ctl](Result<std::shared_ptr<Transport>> r) {
    std::lock_guard lock(ctl->mutex);
    *slot = std::move(r);
    ctl->cv.notify_all();
  });
  std::unique_lock lock(ctl->mutex);
  // Sets no time limit of its own: it ends when the connect reports a result or the open is
  // abandoned.
  ctl->cv.wait(lock, [&] { return slot->has_value() || ctl->abandoned; });
  // A result that arrived along with the abandonment is still returned; `open_impl` checks for
  // abandonment right after the call.
  if (!slot->has_value()) return fail(ErrorKind::Closed, "open abandoned");
  return std::move(**slot);
}

// Starts the task that keeps one endpoint linked; a null `t` means the first attempt failed. The
// task gets a weak reference because the core stores the task, and a strong one would keep both
// alive.
void start_keeper(SessionCore& core, std::string ep, std::shared_ptr<Transport> t) {
  auto task =
      core.runtime->spawn(keep_connected(core.weak_from_this(), std::move(ep), std::move(t)));
  std::lock_guard lock(core.mutex);
  core.tasks.push_back(std::move(task));
}

// Takes the control's mutex for the look only, so callers must not hold it already.
bool abandoned(const std::shared_ptr<OpenControl>& ctl) {
  std::lock_guard lock(ctl->mutex);
  return ctl->abandoned;
}

// Waits until `pred` holds (checked under the core's mutex), the deadline
// passes or the open is abandoned; true when `pred` held.
template <class Pred>
bool wait_core(SessionCore& core, const std::shared_ptr<OpenControl>& ctl,
               std::chrono::steady_clock::time_point deadline, Pred pred) {
  // `abandon` notifies the control's condition variable, not `core.changed`, so the wait is cut
  // into slices to notice it within about 20 ms.
  constexpr std::chrono::milliseconds kSlice{20};
  for (;;) {
    // Checked before the core's mutex is taken, so the two mutexes are never held together here.
    if (abandoned(ctl)) return false;
    std::unique_lock lock(core.mutex);
    // Tested before the deadline, so a condition that holds just as time runs out still counts,
    // and one that holds at the start returns without waiting.
    if (pred()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    core.changed.wait_for(lock,
                          std::min<std::chrono::steady_clock::duration>(kSlice, deadline - now));
  }
}

// Gives the connected nodes, and the peers scouting found, time to link and
// send their current declarations, so the first query after open sees them.
void wait_initial_declarations(SessionCore& core, const std::shared_ptr<OpenControl>& ctl,
                               std::chrono::steady_clock::time_point start, bool scouting_peer) {
  // The overall limit is 2000 ms for a scouting peer and 500 ms otherwise. Reaching it is no
  // error: the open goes on with what has arrived, so the wait's result is ignored.
  const auto deadline = start + (scouting_peer ? kScoutedLinkWait : kInitialDeclarationsWait);
  wait_core(core, ctl, deadline, [&] {
    const auto now = std::chrono::steady_clock::now();
    // Until scouting has settled, an empty `scouted` list says nothing; without this test the wait
    // could end before a peer had answered.
    if (scouting_peer && !core.scout_settled) return false;
    for (auto& [id, face] : core.faces) {
      // Each face has its own grace period. For a scouting peer, a link opened 300 ms after
      // `start` is waited for until 800 ms, while one opened before `start` is given up at 500 ms.
      if (!face.got_initial && now < std::max(start, face.opened) + kInitialDeclarationsWait) {
        return false;
      }
    }
    // Each scouted node must have a face with its id; one that never links holds the wait until
    // the overall deadline.
    for (const Zid& z : core.scouted) {
      bool seen = false;
      for (auto& [id, face] : core.faces) seen = seen || face.transport->remote_zid() == z;
      if (!seen) return false;
    }
    return true;
  });
}

// The blocking body of both open forms. `wrap` builds the `Session`, whose constructor is private.
// Once that exists, an early return destroys it and so closes whatever was started.
Result<std::shared_ptr<Session>> open_impl(
    Config config, const std::shared_ptr<OpenControl>& ctl,
    const std::function<std::shared_ptr<Session>(std::shared_ptr<SessionCore>)>& wrap) {
  auto core = std::make_shared<SessionCore>(config);
  std::weak_ptr<SessionCore> weak = core;
  core->driver = make_session_driver(weak);
  // The session's own threads and descriptors: none left is the open's error.
  auto runtime = base::try_make([] { return base::Runtime::multi_thread("zenoh-rt", 2); });
  // The core has no runtime yet, so this returns before a `Session` exists: its destructor would
  // call `shutdown` on the runtime and the manager.
  if (!runtime) return fail(ErrorKind::Io, runtime.error().text);
  core->runtime = std::move(*runtime);
  TransportManagerOptions opts;
  opts.whatami = config.mode();
  opts.lowlatency = config.lowlatency();
  opts.lease_ms = config.lease_ms();
  opts.open_timeout = config.open_timeout();
  opts.accept_timeout = config.accept_timeout();
  TransportCallbacks cbs;
  // The manager belongs to the core, so its callbacks hold the core weakly to avoid a cycle. If
  // the core is already gone, the new link gets a handler that discards its messages.
  cbs.on_open = [weak](const std::shared_ptr<Transport>& t) -> MessageHandler {
    if (auto c = weak.lock()) return c->on_open(t);
    return [](NetworkMessage&&) {};
  };
  cbs.on_close = [weak](const std::shared_ptr<Transport>& t, const TransportEnd&) {
    if (auto c = weak.lock()) c->on_close(t);
  };
  auto manager =
      base::try_make([&] { return std::make_unique<TransportManager>(opts, std::move(cbs)); });
  if (!manager) return fail(ErrorKind::Io, manager.error().text);
  core->manager = std::move(*manager);
  // From here on a failure closes what was opened (the session's destructor).
  std::shared_ptr<Session> session = wrap(core);
  {
    // Spawned before the mutex is taken, which then covers just the task list.
    auto deadlines = core->runtime->spawn(query_deadlines(weak));
    std::lock_guard lock(core->mutex);
    core->tasks.push_back(std::move(deadlines));
  }

  for (const std::string& ep : config.listen_endpoints()) {
    auto bound = core->manager->listen(ep);
    // An endpoint that cannot be bound fails the whole open, unlike a connect endpoint, whose
    // failure is only remembered.
    if (!bound) return std::unexpected(bound.error());
    KIVO_DEBUG(kLog, "listening on {}", *bound);
  }

  const WhatAmI mode = config.mode();
  bool attached = false;
  std::optional<Error> last_error;
  for (const std::string& ep : config.connect_endpoints()) {
    // With endpoints A, B and C, where A fails and B answers, a client never tries C and gets a
    // keeper for B alone. A router or peer tries all three and keeps each.
    if (mode == WhatAmI::Client && attached) break;
    auto t = connect_blocking(*core, ep, ctl);
    // Must come before the result is used: an abandoned connect returns an error that would
    // otherwise pass for a failed endpoint.
    if (abandoned(ctl)) return fail(ErrorKind::Closed, "open abandoned");
    if (t) {
      attached = true;
    } else {
      KIVO_DEBUG(kLog, "connect to {} failed: {}", ep, t.error());
      last_error = t.error();
    }
    // Routers and peers keep trying every endpoint; a client keeps the one it got.
    if (mode != WhatAmI::Client || t) start_keeper(*core, ep, t ? *t : nullptr);
  }

  // True for a scouting peer, and for a client without connect endpoints. A client whose endpoints
  // all failed does not fall back to scouting; it returns the last error below.
  const bool scout = config.multicast_scouting() &&
                     (mode == WhatAmI::Peer ||
                      (mode == WhatAmI::Client && !attached && config.connect_endpoints().empty()));
  // A router with scouting enabled starts it too, but passes false.
  if (scout || (mode == WhatAmI::Router && config.multicast_scouting())) {
    KIVO_TRY(start_scouting(*core, scout));
  }
  // Taken after the connects, so the time they took does not shorten the waits below.
  const auto start = std::chrono::steady_clock::now();
  if (mode == WhatAmI::Client && !attached) {
    if (!scout) {
      // The error of the last endpoint tried; without any endpoint there is none, and the
      // configuration itself is at fault.
      if (last_error) return std::unexpected(*last_error);
      return fail(ErrorKind::BadConfig, "a client needs a connect endpoint or scouting");
    }
    // Any face will do here, whether it leads to a router or a peer.
    bool found =
        wait_core(*core, ctl, start + kClientScoutWait, [&] { return !core->faces.empty(); });
    if (abandoned(ctl)) return fail(ErrorKind::Closed, "open abandoned");
    if (!found) return fail(ErrorKind::Timeout, "no router or peer found by scouting");
  }

  wait_initial_declarations(*core, ctl, start, scout && mode == WhatAmI::Peer);
  if (abandoned(ctl)) return fail(ErrorKind::Closed, "open abandoned");
  return session;
}

// The exchange lets one caller through; later ones return at once, even while the first is still
// at work. The flag is raised first so that `connect_once` and the driver turn away new work, then
// entities end, tasks are aborted, and the transports go before the runtime.
void close_core(SessionCore& core) {
  if (core.closing.exchange(true)) return;
  auto tasks = core.close_entities();
  for (auto& t : tasks) t.abort();
  core.manager->shutdown();
  core.runtime->shutdown();
}

// Carries a whole blocking open on one background worker. All parameters are by value, as the
// coroutine's frame may outlive the caller that spawned it.
asio::awaitable<void> open_task(
    Config config, std::shared_ptr<OpenControl> ctl,
    base::oneshot::Sender<Result<std::shared_ptr<Session>>> tx,
    std::function<std::shared_ptr<Session>(std::shared_ptr<SessionCore>)> wrap) {
  auto r = open_impl(std::move(config), ctl, wrap);
  // An abandoned open's session is closed here, as the send hands it back.
  (void)tx.send(std::move(r));
  co_return;
}

asio::awaitable<void> close_task(std::shared_ptr<SessionCore> core,
                                 base::oneshot::Sender<bool> tx) {
  close_core(*core);
  // Released before the send, so that the waiting side does not resume while this task still keeps
  // the core alive.
  core.reset();
  (void)tx.send(true);
  co_return;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Session>>> Session::open(Config config) {
  auto ctl = std::make_shared<OpenControl>();
  auto [tx, rx] = base::oneshot::channel<Result<std::shared_ptr<Session>>>();
  // Written inside a member function because the constructor is private; `std::make_shared` could
  // not reach it.
  auto wrap = [](std::shared_ptr<SessionCore> core) {
    return std::shared_ptr<Session>(new Session(std::move(core)));
  };
  // The open blocks a background worker; this coroutine only waits, so
  // abandoning it (destroying its frame) stops the open through `ctl`.
  base::Runtime::background().spawn(open_task(std::move(config), ctl, std::move(tx), wrap));
  // Its destructor runs when the coroutine's frame is destroyed during the await, and also on
  // normal completion, where the open has already finished and the flag changes nothing.
  struct Abandon {
    std::shared_ptr<OpenControl> ctl;
    ~Abandon() { ctl->abandon(); }
  } abandon{ctl};
  auto r = co_await rx.recv();
  if (!r) co_return fail(ErrorKind::Closed, "open abandoned");
  co_return std::move(*r);
}

// Runs the open on the calling thread. Nobody else holds this control block, so the open is never
// abandoned.
Result<std::shared_ptr<Session>> Session::open_blocking(Config config) {
  auto ctl = std::make_shared<OpenControl>();
  return open_impl(std::move(config), ctl, [](std::shared_ptr<SessionCore> core) {
    return std::shared_ptr<Session>(new Session(std::move(core)));
  });
}

// Blocks until the close is done, unless `close` or `close_blocking` was called before.
Session::~Session() { close_blocking(); }

void Session::close_blocking() { close_core(*core_); }

asio::awaitable<void> Session::close() {
  if (core_->closing.load()) co_return;
  // The spawned task gets its own reference to the core, so the close runs to its end even if this
  // coroutine is dropped while waiting.
  auto [tx, rx] = base::oneshot::channel<bool>();
  // Closing joins threads, so it runs on a background worker.
  base::Runtime::background().spawn(close_task(core_, std::move(tx)));
  (void)co_await rx.recv();
}

const Zid& Session::zid() const { return core_->manager->zid(); }

WhatAmI Session::mode() const { return core_->mode; }

std::vector<std::string> Session::locators() const { return core_->manager->locators(); }

// A snapshot with one id per face, taken under the lock; links may change as soon as it returns.
std::vector<Zid> Session::connected() const {
  std::lock_guard lock(core_->mutex);
  std::vector<Zid> out;
  for (const auto& [id, f] : core_->faces) out.push_back(f.transport->remote_zid());
  return out;
}

// ---- data and entities ---------------------------------------------------------

Result<void> Session::put(std::string_view key, base::Bytes payload) {
  // The key is checked before the core sees it. The final `false` is the express flag; a declared
  // publisher passes its own.
  KIVO_TRY(check_keyexpr(key));
  return core_->publish(std::string(key), std::move(payload), SampleKind::Put, false);
}

Result<void> Session::del(std::string_view key) {
  KIVO_TRY(check_keyexpr(key));
  return core_->publish(std::string(key), base::Bytes{}, SampleKind::Delete, false);
}

Result<Subscriber> Session::declare_subscriber(std::string_view key, std::size_t queue) {
  KIVO_TRY(check_keyexpr(key));
  // The channel is given the session's driver, which is how a thread blocked on the receiver comes
  // to read the links.
  auto [tx, rx] = base::mpsc::channel<Sample>(queue, core_->driver);
  // Shared between the core's entry and the handle, so the count can be read without the session
  // lock.
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto id = KIVO_TRY(
      core_->declare_subscriber(std::string(key), LocalSubscriber{std::move(tx), dropped, nullptr}));
  return Subscriber(core_, id, false, std::string(key), std::move(rx), std::move(dropped));
}

Result<Subscriber> Session::declare_subscriber(std::string_view key, SampleHandler handler) {
  KIVO_TRY(check_keyexpr(key));
  // Shared by the core, which calls it, and the handle, which closes it when the subscriber ends.
  auto callback = std::make_shared<SampleCallback>(std::move(handler));
  // The queue's only sender goes at once: it reads as closed.
  auto rx = base::mpsc::channel<Sample>(1).second;
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto id = KIVO_TRY(core_->declare_subscriber(std::string(key),
                                               LocalSubscriber{std::nullopt, dropped, callback}));
  return Subscriber(core_, id, false, std::string(key), std::move(rx), std::move(dropped),
                    std::move(callback));
}

Result<Publisher> Session::declare_publisher(std::string_view key, bool express) {
  KIVO_TRY(check_keyexpr(key));
  auto id = KIVO_TRY(core_->declare_publisher(std::string(key)));
  return Publisher(core_, id, std::string(key), express);
}

Result<Queryable> Session::declare_queryable(std::string_view key, std::size_t queue) {
  KIVO_TRY(check_keyexpr(key));
  // As for a queued subscriber, the driver lets the thread that waits for queries read the links.
  auto [tx, rx] = base::mpsc::channel<Query>(queue, core_->driver);
  auto id = KIVO_TRY(core_->declare_queryable(std::string(key), LocalQueryable{std::move(tx), nullptr}));
  return Queryable(core_, id, std::string(key), std::move(rx));
}

Result<Queryable> Session::declare_queryable(std::string_view key, QueryHandler handler) {
  KIVO_TRY(check_keyexpr(key));
  auto callback = std::make_shared<QueryCallback>(std::move(handler));
  auto rx = base::mpsc::channel<Query>(1).second;
  auto id =
      KIVO_TRY(core_->declare_queryable(std::string(key), LocalQueryable{std::nullopt, callback}));
  return Queryable(core_, id, std::string(key), std::move(rx), std::move(callback));
}

Result<Replies> Session::get(std::string_view selector, std::optional<base::Bytes> payload,
                             std::optional<std::chrono::milliseconds> timeout) {
  // Splits at the first '?': `a/b?x=1?y` gives the key `a/b` and the parameters `x=1?y`. Without
  // one, `substr(0, npos)` keeps the whole selector as the key.
  auto q = selector.find('?');
  std::string_view key = selector.substr(0, q);
  // The test is needed because `npos + 1` wraps to 0, which would make the whole selector its own
  // parameters.
  std::string parameters(q == std::string_view::npos ? std::string_view{} : selector.substr(q + 1));
  KIVO_TRY(check_keyexpr(key));
  return core_->get(std::string(key), std::move(parameters), std::move(payload),
                    timeout.value_or(kDefaultQueryTimeout));
}

Result<Replies> Session::get(std::string_view selector, std::optional<base::Bytes> payload,
                             std::optional<std::chrono::milliseconds> timeout,
                             ReplyHandler handler) {
  // Same split as in the queued form; here the replies go to the callback given last.
  auto q = selector.find('?');
  std::string_view key = selector.substr(0, q);
  std::string parameters(q == std::string_view::npos ? std::string_view{} : selector.substr(q + 1));
  KIVO_TRY(check_keyexpr(key));
  return core_->get(std::string(key), std::move(parameters), std::move(payload),
                    timeout.value_or(kDefaultQueryTimeout),
                    std::make_shared<ReplyCallback>(std::move(handler)));
}

Liveliness Session::liveliness() { return Liveliness(core_); }

Result<LivelinessToken> Liveliness::declare_token(std::string_view key) {
  KIVO_TRY(check_keyexpr(key));
  // This object holds the core weakly, so it may outlive the session; its calls then fail with
  // `Closed`.
  auto core = KIVO_TRY(live(core_));
  auto id = KIVO_TRY(core->declare_token(std::string(key)));
  return LivelinessToken(core, id, std::string(key));
}

Result<Replies> Liveliness::get(std::string_view key,
                                std::optional<std::chrono::milliseconds> timeout) {
  KIVO_TRY(check_keyexpr(key));
  auto core = KIVO_TRY(live(core_));
  return core->liveliness_get(std::string(key), timeout.value_or(kDefaultQueryTimeout));
}

Result<Subscriber> Liveliness::declare_subscriber(std::string_view key, bool history,
                                                  std::size_t queue) {
  KIVO_TRY(check_keyexpr(key));
  auto core = KIVO_TRY(live(core_));
  auto [tx, rx] = base::mpsc::channel<Sample>(queue, core->driver);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto id = KIVO_TRY(
      core->declare_liveliness_subscriber(std::string(key), history, std::move(tx), dropped));
  // `true` marks the id as a liveliness subscriber, so that `undeclare` ends it through the
  // matching call of the core.
  return Subscriber(core, id, true, std::string(key), std::move(rx), std::move(dropped));
}

// ---- handles -------------------------------------------------------------------

Subscriber::Subscriber(std::weak_ptr<SessionCore> core, std::uint32_t id, bool liveliness,
                       std::string key, base::mpsc::Receiver<Sample> rx,
                       std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                       std::shared_ptr<detail::CallbackBase> callback)
    : core_(std::move(core)),
      id_(id),
      liveliness_(liveliness),
      key_(std::move(key)),
      rx_(std::move(rx)),
      dropped_(std::move(dropped)),
      callback_(std::move(callback)) {}

// Ends the entity held so far before taking over the other. Emptying `o.core_` and moving
// `o.callback_` away keep the destructor of `o` from ending what now lives here.
Subscriber& Subscriber::operator=(Subscriber&& o) noexcept {
  if (this != &o) {
    undeclare();
    core_ = std::exchange(o.core_, {});
    id_ = o.id_;
    liveliness_ = o.liveliness_;
    key_ = std::move(o.key_);
    rx_ = std::move(o.rx_);
    dropped_ = std::move(o.dropped_);
    callback_ = std::move(o.callback_);
  }
  return *this;
}

Subscriber::~Subscriber() { undeclare(); }

std::uint64_t Subscriber::dropped() const {
  // The counter is gone from a moved-from subscriber, which reports 0. Relaxed order is enough as
  // the count guards no other data.
  return dropped_ ? dropped_->load(std::memory_order_relaxed) : 0;
}

void Subscriber::undeclare() {
  // No call from here on (one under way on another thread is waited for).
  if (callback_) callback_->close();
  // Comes after the callback is closed, so the handler is already silent when the core drops the
  // entry. An empty reference, after a move or an earlier call, skips this part.
  if (auto core = core_.lock()) {
    if (liveliness_) {
      core->undeclare_liveliness_subscriber(id_);
    } else {
      core->undeclare(id_);
    }
  }
  core_.reset();
}

Publisher& Publisher::operator=(Publisher&& o) noexcept {
  if (this != &o) {
    undeclare();
    core_ = std::exchange(o.core_, {});
    id_ = o.id_;
    key_ = std::move(o.key_);
    express_ = o.express_;
  }
  return *this;
}

Publisher::~Publisher() { undeclare(); }

void Publisher::undeclare() {
  if (auto core = core_.lock()) core->undeclare_publisher(id_);
  core_.reset();
}

Result<void> Publisher::put(base::Bytes payload) const {
  auto core = KIVO_TRY(live(core_));
  return core->publish(key_, std::move(payload), SampleKind::Put, express_);
}

Result<void> Publisher::del() const {
  auto core = KIVO_TRY(live(core_));
  return core->publish(key_, base::Bytes{}, SampleKind::Delete, express_);
}

bool Publisher::matching_status() const {
  auto core = core_.lock();
  // False once the session is gone or the publisher was moved from.
  return core && core->matching_status(id_);
}

Result<MatchingListener> Publisher::matching_listener(std::size_t queue) const {
  auto core = KIVO_TRY(live(core_));
  auto rx = KIVO_TRY(core->matching_listener(id_, queue));
  return MatchingListener(std::move(rx));
}

// Assigning over a query finishes the old one first, which ends its share of the answer.
Query& Query::operator=(Query&& o) noexcept {
  if (this != &o) {
    finish();
    core_ = std::exchange(o.core_, {});
    pending_ = o.pending_;
    slot_ = o.slot_;
    key_ = std::move(o.key_);
    parameters_ = std::move(o.parameters_);
    payload_ = std::move(o.payload_);
  }
  return *this;
}

Query::~Query() { finish(); }

void Query::finish() {
  if (auto core = core_.lock()) core->query_done(pending_, slot_);
  // Emptied so that a query reports itself done at most once.
  core_.reset();
}

Result<void> Query::reply(std::string_view key, base::Bytes payload) const {
  KIVO_TRY(check_keyexpr(key));
  if (!keyexpr_intersects(key_, key)) {
    return fail(ErrorKind::BadKeyExpr,
                fmt::format("reply key '{}' is outside the query's key '{}'", key, key_));
  }
  auto core = KIVO_TRY(live(core_));
  // Leaves the query open, so several replies may be sent; its end is reported by `finish`.
  return core->query_reply(pending_, Sample{std::string(key), std::move(payload), SampleKind::Put});
}

Result<void> Query::reply_err(base::Bytes payload) const {
  auto core = KIVO_TRY(live(core_));
  return core->query_reply(pending_, ReplyError{std::move(payload)});
}

Queryable& Queryable::operator=(Queryable&& o) noexcept {
  if (this != &o) {
    undeclare();
    core_ = std::exchange(o.core_, {});
    id_ = o.id_;
    key_ = std::move(o.key_);
    rx_ = std::move(o.rx_);
    callback_ = std::move(o.callback_);
  }
  return *this;
}

Queryable::~Queryable() { undeclare(); }

void Queryable::undeclare() {
  // Closed first, as for a subscriber: no query reaches the handler once the core is told to drop
  // the entry.
  if (callback_) callback_->close();
  if (auto core = core_.lock()) core->undeclare(id_);
  core_.reset();
}

// Assigning over a get cancels the old one, so its handler falls silent before the new one is
// taken over.
Replies& Replies::operator=(Replies&& o) noexcept {
  if (this != &o) {
    cancel();
    core_ = std::exchange(o.core_, {});
    id_ = o.id_;
    rx_ = std::move(o.rx_);
    callback_ = std::move(o.callback_);
  }
  return *this;
}

Replies::~Replies() { cancel(); }

void Replies::cancel() {
  // Its handler hears nothing more, not even the end.
  if (callback_) callback_->close();
  if (auto core = core_.lock()) core->cancel_get(id_);
  core_.reset();
}

LivelinessToken& LivelinessToken::operator=(LivelinessToken&& o) noexcept {
  if (this != &o) {
    undeclare();
    core_ = std::exchange(o.core_, {});
    id_ = o.id_;
    key_ = std::move(o.key_);
  }
  return *this;
}

LivelinessToken::~LivelinessToken() { undeclare(); }

void LivelinessToken::undeclare() {
  if (auto core = core_.lock()) core->undeclare(id_);
  core_.reset();
}

}  // namespace kz
