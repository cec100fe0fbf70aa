/*
 * Opens, accepts and tears down unicast transports on a single io thread. Incoming links go
 * through on_link into accept_link, outgoing ones through open_transport; both run a handshake
 * under a timer and end in announce, which hands the transport to its owner. The transport map and
 * the locator list are guarded by mu, while listeners, handshaking links and their count are
 * touched on the io thread without a lock. Public methods therefore hop to that thread, or answer
 * from data under mu. Shutdown raises stopping first, so that later work is refused while the
 * existing work is closed.
 */
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "zenoh/handshake.hpp"
#include "zenoh/unicast.hpp"

// The manager: listeners, connects, the handshakes in progress and the map
// of open transports, on one io thread.
namespace kz {

using Core = TransportManager::Core;

std::string_view transport_mode_name(TransportMode m) {
  switch (m) {
    case TransportMode::Universal:
      return "universal";
    case TransportMode::LowLatency:
      return "lowlatency";
  }
  // Reached only when m holds a value outside the enumerators, such as a cast integer.
  return "unknown";
}

namespace {

using namespace asio::experimental::awaitable_operators;

// The owner's on_open runs before start() receives the handler, so the owner knows the transport
// before its first message is handed over. Without an on_open the transport starts with an empty
// handler.
void announce(const std::shared_ptr<Core>& core, const std::shared_ptr<UnicastTransport>& t) {
  KIVO_INFO(kTransportLog, "transport to {} ({}, {}) open on {}", t->remote_zid().to_string(),
            whatami_name(t->remote_whatami()), transport_mode_name(t->mode()), t->link_text());
  MessageHandler handler;
  if (core->cbs.on_open) handler = core->cbs.on_open(t);
  t->start(std::move(handler));
}

// Takes both pointers by value: the coroutine frame then owns them across each suspension, after
// on_link has returned.
asio::awaitable<void> accept_link(std::shared_ptr<Core> core, std::shared_ptr<Link> link) {
  auto wd = arm(core->io.get_executor(), link, core->opts.accept_timeout);
  // While the handshake is suspended, this set is how shutdown finds the link to close it; the
  // coroutine takes its own entry out again afterwards.
  core->handshaking.insert(link);
  auto t = co_await accept_handshake(core, link);
  core->handshaking.erase(link);
  wd->timer.cancel();
  // Pairs with the increment in on_link. It stands before the result check so that a failed
  // handshake frees its slot too.
  --core->pending_handshakes;
  if (!t) {
    KIVO_DEBUG(kTransportLog, "handshake on {} failed: {}", link->describe(),
               wd->fired ? "accept timeout" : t.error().message());
    link->close();
    co_return;
  }
  // The mode is known only after the handshake, and the link must be set to match before announce
  // starts traffic on it.
  link->set_wide_length((*t)->mode() == TransportMode::LowLatency);
  announce(core, *t);
}

asio::awaitable<Result<std::shared_ptr<Transport>>> open_transport(std::shared_ptr<Core> core,
                                                                   Endpoint ep) {
  auto ex = core->io.get_executor();
  // One deadline covers both connecting and the handshake. With 10000 ms allowed and 3000 ms spent
  // connecting, the handshake gets the remaining 7000 ms.
  const auto deadline = std::chrono::steady_clock::now() + core->opts.open_timeout;
  asio::steady_timer connect_timer(ex, deadline);
  // The first of the two to finish cancels the other; index 1 means the timer won. A refused
  // connection is not an exception but an error inside the Result at index 0, so it ends the wait
  // at once.
  auto connected = co_await (connect_link(ex, ep) || connect_timer.async_wait(asio::use_awaitable));
  if (connected.index() == 1) {
    co_return fail(ErrorKind::Timeout, fmt::format("no connection to {} within {} ms",
                                                   ep.to_string(), core->opts.open_timeout.count()));
  }
  auto link = std::get<0>(std::move(connected));
  if (!link) co_return std::unexpected(link.error());
  // Shutdown may have run during the connect. This link was not in handshaking yet, so the closing
  // sweep could not see it and it has to be closed here.
  if (core->stopping.load()) {
    (*link)->close();
    co_return fail(ErrorKind::Closed, "the manager is shut down");
  }
  auto wd = arm(ex, *link, std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now()));
  core->handshaking.insert(*link);
  auto t = co_await open_handshake(core, *link);
  core->handshaking.erase(*link);
  wd->timer.cancel();
  if (!t) {
    (*link)->close();
    // Checked before the handshake's own error, so that an expired timer is reported as Timeout
    // and not as whatever error the handshake ended with.
    if (wd->fired) {
      co_return fail(ErrorKind::Timeout, fmt::format("no handshake with {} within {} ms",
                                                     ep.to_string(), core->opts.open_timeout.count()));
    }
    co_return std::unexpected(t.error());
  }
  (*link)->set_wide_length((*t)->mode() == TransportMode::LowLatency);
  // Runs before the result is returned, so on_open has finished by the time a caller of connect or
  // connect_async sees the transport.
  announce(core, *t);
  co_return std::shared_ptr<Transport>(*t);
}

}  // namespace

// Checks and insertion share one lock, so two handshakes with the same ZenohId cannot both
// succeed: the later one gets nullptr. err is written only when nullptr is returned.
std::shared_ptr<UnicastTransport> Core::register_transport(TransportParams p, Error& err) {
  std::lock_guard lock(mu);
  if (stopping.load()) {
    err = Error(ErrorKind::Closed, "the manager is shut down");
    return nullptr;
  }
  if (transports.contains(p.zid)) {
    err = Error(ErrorKind::Handshake, fmt::format("a transport to {} is open", p.zid.to_string()));
    return nullptr;
  }
  auto t = std::make_shared<UnicastTransport>(shared_from_this(), std::move(p));
  // The key comes from the new transport because p has been moved from.
  transports[t->remote_zid()] = t;
  return t;
}

void Core::on_link(std::shared_ptr<Link> link) {
  if (stopping.load()) {
    link->close();
    return;
  }
  // With a limit of 100, a link that arrives while 100 handshakes are pending is closed.
  if (pending_handshakes >= opts.max_pending_handshakes) {
    KIVO_WARN(kTransportLog, "dropping {}: {} handshakes pending", link->describe(), pending_handshakes);
    link->close();
    return;
  }
  // Counted before the spawn, so links that arrive before the coroutine first runs still see this
  // one against the limit.
  ++pending_handshakes;
  asio::co_spawn(io, accept_link(shared_from_this(), std::move(link)), asio::detached);
}

void Core::transport_ended(const std::shared_ptr<UnicastTransport>& t, const TransportEnd& end) {
  {
    std::lock_guard lock(mu);
    auto it = transports.find(t->remote_zid());
    // Erases only this very object; a different transport registered under the same ZenohId stays.
    // The notify wakes a shutdown waiting for the map to empty.
    if (it != transports.end() && it->second == t) transports.erase(it);
    cv.notify_all();
  }
  KIVO_INFO(kTransportLog, "transport to {} closed: reason {}{} ({})", t->remote_zid().to_string(),
            end.reason, end.by_remote ? " from the peer" : "", end.detail);
  // Called with mu released, because the owner may call transports() or locators(), which lock it.
  if (cbs.on_close) cbs.on_close(t, end);
}

// run() returns only after a shutdown. One that stopped the io with work
// pending (its grace period ran out, or it came from a callback) leaves queued
// handlers, coroutine frames and transports that never ended, each holding
// the core that owns the io: a cycle nothing would free. Destroyed here, on
// the thread that ran them, they let the core go.
void Core::drop_pending() {
  {
    std::lock_guard lock(io_gate);
    dropped = true;
    io.shutdown();
  }
  // Declared outside the locked block so that the transports are destroyed at the end of the
  // function, without mu held.
  std::map<Zid, std::shared_ptr<UnicastTransport>> left;
  {
    std::lock_guard lock(mu);
    left.swap(transports);
  }
  listeners.clear();
  handshaking.clear();
}

TransportManager::TransportManager(TransportManagerOptions options, TransportCallbacks callbacks)
    : core_(std::make_shared<Core>()) {
  // Options, ZenohId and callbacks are in place before the thread starts, so it can read them
  // without a lock. zid() dereferences the optional and relies on it being filled here.
  core_->opts = std::move(options);
  if (!core_->opts.zid) core_->opts.zid = Zid::random();
  core_->cbs = std::move(callbacks);
  // The thread holds the core so a shutdown from a callback (which cannot
  // join) never leaves it running on a freed core.
  core_->thread = std::thread([core = core_] {
    kivo::base::set_current_thread_name("zenoh-io");
    core->io.run();
    core->drop_pending();
    core->thread_done.set_value();
  });
}

TransportManager::~TransportManager() { shutdown(); }

const Zid& TransportManager::zid() const { return *core_->opts.zid; }

Result<std::string> TransportManager::listen(std::string_view endpoint) {
  auto ep = KIVO_TRY(parse_endpoint(endpoint));
  if (core_->stopping.load()) return fail(ErrorKind::Closed, "the manager is shut down");
  std::weak_ptr<Core> weak = core_;
  auto task = [core = core_, ep, weak]() -> Result<std::string> {
    // The listener is stored in the core, so a strong pointer in its callback would make the two
    // keep each other alive.
    auto l = listen_link(core->io.get_executor(), ep, [weak](std::shared_ptr<Link> link) {
      if (auto c = weak.lock()) c->on_link(std::move(link));
    });
    if (!l) return std::unexpected(l.error());
    core->listeners.push_back(*l);
    // listeners belongs to the io thread, but locators() may be called from any thread, hence the
    // lock for this list only.
    std::lock_guard lock(core->mu);
    core->locators.push_back((*l)->locator());
    return (*l)->locator();
  };
  // Waiting on the future from the io thread would block the thread that has to fulfil it, so the
  // task runs in place.
  if (core_->io.get_executor().running_in_this_thread()) return task();
  std::promise<Result<std::string>> done;
  auto fut = done.get_future();
  if (!core_->post([&] { done.set_value(task()); })) {
    return fail(ErrorKind::Closed, "the manager is shut down");
  }
  return fut.get();
}

Result<std::shared_ptr<Transport>> TransportManager::connect(std::string_view endpoint) {
  auto ep = KIVO_TRY(parse_endpoint(endpoint));
  if (core_->stopping.load()) return fail(ErrorKind::Closed, "the manager is shut down");
  if (core_->io.get_executor().running_in_this_thread()) {
    return fail(ErrorKind::Closed, "connect called from the io thread");
  }
  std::future<Result<std::shared_ptr<Transport>>> fut;
  // The reference captures and the plain assignment to fut rely on submit running the function
  // before it returns. The coroutine itself gets copies of the core pointer and endpoint.
  if (!core_->submit(
          [&] { fut = asio::co_spawn(core_->io, open_transport(core_, ep), asio::use_future); })) {
    return fail(ErrorKind::Closed, "the manager is shut down");
  }
  // A coroutine destroyed unfinished drops its promise, and get() then throws broken_promise,
  // which is a std::future_error. Other exceptions pass through to the caller.
  try {
    return fut.get();
  } catch (const std::future_error&) {
    // A shutdown destroyed the connect before it ended.
    return fail(ErrorKind::Closed, "the manager is shut down");
  }
}

void TransportManager::connect_async(std::string_view endpoint, ConnectHandler done) {
  auto ep = parse_endpoint(endpoint);
  if (!ep || core_->stopping.load()) {
    Result<std::shared_ptr<Transport>> r =
        ep ? fail(ErrorKind::Closed, "the manager is shut down") : std::unexpected(ep.error());
    // Posted instead of called directly, so done runs on the io thread for early failures as well.
    core_->post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
    return;
  }
  // Gone with the io like any other work posted after its shutdown.
  core_->submit([&] {
    asio::co_spawn(core_->io, open_transport(core_, *ep),
                   [done = std::move(done)](std::exception_ptr ex,
                                            Result<std::shared_ptr<Transport>> r) mutable {
                     // On an exception r is only default-constructed, which would look like
                     // success with a null transport; it is replaced by an error.
                     if (ex) r = fail(ErrorKind::Io, "connect failed");
                     done(std::move(r));
                   });
  });
}

std::vector<std::string> TransportManager::locators() const {
  std::lock_guard lock(core_->mu);
  return core_->locators;
}

std::vector<std::shared_ptr<Transport>> TransportManager::transports() const {
  std::lock_guard lock(core_->mu);
  std::vector<std::shared_ptr<Transport>> out;
  // The copied pointers keep the transports alive, but one may end right after the lock is
  // released.
  for (const auto& [zid, t] : core_->transports) out.push_back(t);
  return out;
}

bool TransportManager::on_io_thread() const {
  return core_->io.get_executor().running_in_this_thread();
}

void TransportManager::shutdown() {
  // Only the first caller does the work; a later or concurrent one returns at once, without
  // waiting for the first to finish.
  if (core_->stopping.exchange(true)) return;
  if (core_->io.get_executor().running_in_this_thread()) {
    // From a callback the io thread cannot wait for itself.
    core_->work.reset();
    core_->io.stop();
    // The detached thread holds its own reference to the core and still runs drop_pending once the
    // current callback returns.
    core_->thread.detach();
    return;
  }
  core_->post([core = core_] {
    for (auto& l : core->listeners) l->close();
    core->listeners.clear();
    // Entries are only closed here; each handshake coroutine erases its own when it resumes.
    for (const auto& link : core->handshaking) link->close();
    // Ending a transport can lead to transport_ended, which locks mu and erases from the map, so
    // the loop works on a copy with mu released.
    std::vector<std::shared_ptr<UnicastTransport>> all;
    {
      std::lock_guard lock(core->mu);
      for (auto& [zid, t] : core->transports) all.push_back(t);
    }
    for (auto& t : all) t->end({false, close_reason::kGeneric, "shutdown"}, true, true);
  });
  {
    std::unique_lock lock(core_->mu);
    // Transports leave the map through transport_ended. When the time runs out, shutdown goes on
    // regardless.
    core_->cv.wait_for(lock, kCloseFlush * 2,
                       [&] { return core_->transports.empty() && core_->live_writers == 0; });
  }
  // With every link and timer closed the io thread runs out of work; what is
  // still pending after the grace period (a connect in flight) is stopped.
  core_->work.reset();
  // A thread join has no time limit, so the thread signals this promise after drop_pending and the
  // wait is done on that.
  auto done = core_->thread_done.get_future();
  if (done.wait_for(kCloseFlush * 4) != std::future_status::ready) {
    KIVO_WARN(kTransportLog, "stopping the io thread with work pending");
    core_->io.stop();
  }
  if (core_->thread.joinable()) core_->thread.join();
}

}  // namespace kz
