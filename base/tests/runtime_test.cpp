#include "base/async.hpp"
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/blocking_scope.hpp"
#include "base/cancel.hpp"
#include "base/channel/async_mutex.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/mpsc.hpp"
#include "base/channel/oneshot.hpp"
#include "base/channel/watch.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "base/testing/support.hpp"
#include "base/timeout.hpp"

namespace kivo::base {
namespace {

using namespace std::chrono_literals;

asio::awaitable<Runtime*> current_runtime() { co_return Runtime::current(); }

TEST(Runtime, CurrentAndThreadNames) {
  EXPECT_EQ(Runtime::current(), nullptr);
  auto rt = Runtime::multi_thread("subscription-hub-worker", 2);
  auto [tx, rx] = oneshot::channel<std::pair<Runtime*, std::string>>();
  rt->spawn([](oneshot::Sender<std::pair<Runtime*, std::string>> out) -> asio::awaitable<void> {
    (void)out.send({Runtime::current(), current_thread_name()});
    co_return;
  }(std::move(tx)));
  auto got = rx.recv_blocking();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, rt.get());
  EXPECT_EQ(got->second, "subscription-hu");
  EXPECT_EQ(Runtime::current(), nullptr);
}

// block_on's three cases.

TEST(BlockOn, PlainThreadUsesBackgroundRuntime) {
  auto r = block_on(current_runtime());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, &Runtime::background());
  EXPECT_TRUE(Runtime::background().is_multi_thread());
}

// The only worker blocks on a value that another task of the same runtime
// produces; it must run in place without starving that task.
TEST(BlockOn, MultiThreadWorkerRunsInPlace) {
  auto rt = Runtime::multi_thread("one-worker", 1);
  auto [out_tx, out_rx] = oneshot::channel<std::expected<std::pair<int, Runtime*>, BlockOnError>>();
  rt->spawn([](oneshot::Sender<std::expected<std::pair<int, Runtime*>, BlockOnError>> out)
                -> asio::awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(1);
    Runtime::current()->spawn([](mpsc::Sender<int> s) -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      (void)co_await s.send(42);
    }(std::move(tx)));
    // Synchronous wait inside a task, as a blocking API called from async code does.
    auto r = block_on([](mpsc::Receiver<int> in) -> asio::awaitable<std::pair<int, Runtime*>> {
      auto v = co_await in.recv();
      co_return std::pair{v.value_or(-1), Runtime::current()};
    }(std::move(rx)));
    (void)out.send(std::move(r));
    co_return;
  }(std::move(out_tx)));
  auto got = out_rx.recv_blocking();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << block_on_error_text(got->error());
  EXPECT_EQ((*got)->first, 42);
  EXPECT_EQ((*got)->second, rt.get());
}

// The worker wakes a parked task and then blocks on its answer: the wake
// must be visible to the stand-in thread, not stuck behind the blocked one.
TEST(BlockOn, WorkerBlocksRightAfterWakingAnotherTask) {
  auto rt = Runtime::multi_thread("one-worker", 1);
  auto [req_tx, req_rx] = mpsc::channel<int>(1);
  auto [rep_tx, rep_rx] = mpsc::channel<int>(1);
  int answer = 0;
  rt->spawn([](mpsc::Receiver<int> in, mpsc::Sender<int> out) -> asio::awaitable<void> {
    while (auto v = co_await in.recv()) (void)co_await out.send(*v + 1);
  }(std::move(req_rx), std::move(rep_tx)));
  auto asker = rt->spawn([](mpsc::Sender<int> req, mpsc::Receiver<int> rep,
                            int& out) -> asio::awaitable<void> {
    co_await sleep_for(2ms);  // the echo task is parked by now
    (void)req.try_send(1);
    out = block_on(rep.recv()).value().value_or(-1);
  }(req_tx, std::move(rep_rx), answer));
  ASSERT_TRUE(asker.join(std::chrono::seconds(20)).has_value());
  EXPECT_EQ(answer, 2);
}

TEST(BlockOn, SingleThreadRuntimeThreadFails) {
  auto single = Runtime::single_thread("single");
  auto driven = Runtime::current_thread();
  for (Runtime* rt : {single.get(), driven.get()}) {
    // From a plain thread both run the task.
    auto ok = rt->block_on([]() -> asio::awaitable<int> { co_return 7; }());
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 7);
    // On their own thread a nested block_on (free or on any runtime) fails.
    auto nested = rt->block_on([]() -> asio::awaitable<std::pair<bool, bool>> {
      auto a = block_on(current_runtime());
      auto b = Runtime::background().block_on(current_runtime());
      co_return std::pair{!a && a.error() == BlockOnError::CurrentThreadRuntime,
                          !b && b.error() == BlockOnError::CurrentThreadRuntime};
    }());
    ASSERT_TRUE(nested.has_value());
    EXPECT_TRUE(nested->first);
    EXPECT_TRUE(nested->second);
  }
}

TEST(BlockOn, ReportsFailedAndAbortedTasks) {
  log::ScopedCapture cap;
  auto failed = block_on([]() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 1;
  }());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), BlockOnError::Failed);
  EXPECT_EQ(cap.find("task failed: boom", "kivo_base::runtime").size(), 1U);

  auto rt = Runtime::current_thread();
  rt->shutdown();
  auto aborted = rt->block_on(current_runtime());
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error(), BlockOnError::Aborted);
}

// A child forked while a runtime runs has none of its threads: what it hands
// that runtime is refused at once, and tearing the runtime down neither joins
// nor waits. A runtime the child makes itself works (not under TSan, which
// does not let a child forked from threads start threads of its own).
TEST(Runtime, AChildForkedWhileItRunsIsRefusedAtOnce) {
  auto rt = Runtime::multi_thread("fork-parent", 2);
  ASSERT_EQ(rt->block_on(current_runtime()).value_or(nullptr), rt.get());
  EXPECT_FALSE(rt->inherited());
  const std::vector<std::pair<std::string, std::function<bool()>>> checks = {
      {"inherited", [&] { return rt->inherited(); }},
      {"block_on",
       [&] {
         auto r = rt->block_on(current_runtime());
         return !r && r.error() == BlockOnError::Inherited;
       }},
      {"spawn", [&] { return rt->spawn(current_runtime()).outcome() == TaskOutcome::Aborted; }},
      {"shutdown and destroy",
       [&] {
         rt->shutdown();
         rt.reset();
         return true;
       }},
#ifndef __SANITIZE_THREAD__
      {"own runtime",
       [] {
         auto own = Runtime::multi_thread("fork-child", 1);
         return !own->inherited() && own->block_on(current_runtime()).value_or(nullptr) == own.get();
       }},
#endif
  };
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each name goes out before its check runs, so a hang shows where.
    for (const auto& [name, check] : checks) {
      const std::string line = name + (check() ? " ok\n" : " FAILED\n");
      (void)!::write(out[1], line.data(), line.size());
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (char chunk[256];;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;  // the child ended
    said.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::kill(pid, SIGKILL);  // a child that hangs is ended here
  (void)::waitpid(pid, nullptr, 0);
  std::string expected;
  for (const auto& [name, check] : checks) expected += name + " ok\n";
  EXPECT_EQ(said, expected);
  EXPECT_EQ(rt->block_on(current_runtime()).value_or(nullptr), rt.get());
}

// Every worker waits for a lock whose holder then waits for another task of
// the same runtime: the waits must leave stand-ins, or that task never runs.
asio::awaitable<void> take_when_free(std::shared_mutex& m, bool exclusive, std::latch& inside) {
  inside.count_down();
  if (exclusive) {
    auto lock = unique_lock_blocking(m);
  } else {
    auto lock = shared_lock_blocking(m);
  }
  co_return;
}

TEST(BlockingScope, WorkersWaitingForALockLeaveTheRuntimeToItsHolder) {
  constexpr std::size_t kWorkers = 2;
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "unique" : "shared");
    auto rt = Runtime::multi_thread("lock-wait", kWorkers);
    std::shared_mutex m;
    std::unique_lock held(m);
    std::latch inside(kWorkers);
    std::vector<TaskHandle> waiters;
    for (std::size_t i = 0; i < kWorkers; ++i) {
      waiters.push_back(rt->spawn(take_when_free(m, exclusive, inside)));
    }
    // Each worker is inside a waiter now and leaves it only with the lock.
    inside.wait();
    auto awaited = rt->spawn([]() -> asio::awaitable<void> { co_return; }());
    EXPECT_TRUE(awaited.join(std::chrono::seconds(20)).has_value());
    held.unlock();
    for (auto& w : waiters) ASSERT_TRUE(w.join(std::chrono::seconds(20)).has_value());
  }
}

TEST(Runtime, CurrentThreadRuntimeRunsSpawnedTasksWhileDriven) {
  auto rt = Runtime::current_thread();
  auto [tx, rx] = mpsc::channel<int>(4);
  auto producer = rt->spawn([](mpsc::Sender<int> s) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) (void)co_await s.send(i);
  }(std::move(tx)));
  EXPECT_FALSE(producer.is_finished());  // nothing runs until driven
  auto sum = rt->block_on([](mpsc::Receiver<int> r) -> asio::awaitable<int> {
    int total = 0;
    while (auto v = co_await r.recv()) total += *v;
    co_return total;
  }(std::move(rx)));
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, 0 + 1 + 2);
  EXPECT_TRUE(producer.is_finished());
}

TEST(WithTimeout, ValueInTimeOrNothingAndTheItemStays) {
  auto [tx, rx] = mpsc::channel<int>(2);
  auto r = block_on([](mpsc::Receiver<int>& in, mpsc::Sender<int> out)
                        -> asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
    auto first = co_await with_timeout(in.recv(), 1ms);  // nothing queued yet
    (void)out.try_send(5);
    auto second = co_await with_timeout(in.recv(), std::chrono::hours(1));
    co_return std::pair{first ? first->value_or(-1) : std::optional<int>{},
                        second ? second->value_or(-1) : std::optional<int>{}};
  }(rx, tx));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, std::nullopt);
  EXPECT_EQ(r->second, 5);
  auto done = block_on(with_timeout(sleep_for(0ms), std::chrono::hours(1)));
  EXPECT_EQ(done.value_or(false), true);
}

TEST(UntilCancelled, ACancelWakesThePendingWaitAndASetTokenStartsNothing) {
  // The task cancels its own token and parks for an hour: only the cancel can end it.
  CancellationToken token;
  auto parked = [](CancellationToken t) -> asio::awaitable<int> {
    t.cancel();
    co_await sleep_for(std::chrono::hours(1));
    co_return 1;
  }(token);
  auto woken = block_on(until_cancelled(std::move(parked), token));
  ASSERT_TRUE(woken.has_value());
  EXPECT_EQ(*woken, std::nullopt);

  bool started = false;
  auto never = [](bool& s) -> asio::awaitable<void> {
    s = true;
    co_return;
  }(started);
  EXPECT_EQ(block_on(until_cancelled(std::move(never), token)).value_or(true), false);
  EXPECT_FALSE(started);

  auto done = block_on(until_cancelled([]() -> asio::awaitable<int> { co_return 7; }(), {}));
  EXPECT_EQ(done.value_or(std::nullopt), 7);
}

// ---- TaskHandle ----

struct Sentinel {
  std::atomic<bool>* destroyed;
  ~Sentinel() { destroyed->store(true); }
};

TEST(TaskHandle, AbortFromAnotherThreadStopsAtNextSuspension) {
  auto rt = Runtime::multi_thread("abort", 2);
  std::atomic<bool> running{false}, go{false}, resumed{false}, destroyed{false};
  auto handle = rt->spawn([](std::atomic<bool>* started, std::atomic<bool>* proceed,
                             std::atomic<bool>* after,
                             std::atomic<bool>* gone) -> asio::awaitable<void> {
    Sentinel sentinel{gone};
    started->store(true);
    while (!proceed->load()) std::this_thread::yield();  // busy, not suspended
    co_await sleep_for(std::chrono::hours(1));
    after->store(true);
  }(&running, &go, &resumed, &destroyed));
  while (!running.load()) std::this_thread::yield();

  std::thread other([&] { handle.abort(); });
  other.join();
  EXPECT_FALSE(handle.is_finished());
  go.store(true);

  ASSERT_TRUE(handle.join(std::chrono::seconds(30)).has_value());
  EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(handle.outcome(), TaskOutcome::Aborted);
  EXPECT_FALSE(resumed.load());
  EXPECT_TRUE(destroyed.load());  // frame gone before join returned
}

TEST(TaskHandle, JoinReportsTimeoutThenSucceedsAfterAbort) {
  auto rt = Runtime::multi_thread("join", 1);
  auto [tx, rx] = mpsc::channel<int>(1);
  auto handle = rt->spawn([](mpsc::Receiver<int> r) -> asio::awaitable<void> {
    (void)co_await r.recv();  // never gets anything
  }(std::move(rx)));
  auto timed_out = handle.join(1ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), JoinError::Timeout);
  EXPECT_EQ(join_error_text(timed_out.error()), "task join timed out");
  EXPECT_FALSE(handle.is_finished());

  handle.abort();
  EXPECT_TRUE(handle.join().has_value());
  EXPECT_EQ(handle.outcome(), TaskOutcome::Aborted);
  // The aborted receive released the receiver: the channel is closed.
  EXPECT_TRUE(tx.is_closed());
}

TEST(TaskHandle, EscapingExceptionIsLoggedNotPropagated) {
  log::ScopedCapture cap;
  auto rt = Runtime::multi_thread("throws", 1);
  auto handle = rt->spawn([]() -> asio::awaitable<void> {
    co_await sleep_for(0ms);
    throw std::logic_error("bad state");
  }());
  ASSERT_TRUE(handle.join().has_value());
  EXPECT_EQ(handle.outcome(), TaskOutcome::Failed);
  auto lines = cap.find("task failed: bad state", "kivo_base::runtime");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, log::Level::Error);
}

TEST(TaskHandle, NestedRaceFailuresReportTheirFirstCause) {
  // Races report branches that all failed as multiple_exceptions holding
  // the first failure, nested once per level (`a || b || c`): an aborted
  // task is still an abort, a failed one names what failed.
  auto nest = [](std::exception_ptr e) {
    for (int i = 0; i < 2; ++i) e = std::make_exception_ptr(asio::multiple_exceptions(e));
    return e;
  };
  log::ScopedCapture cap;
  auto rt = Runtime::multi_thread("races", 1);
  auto failed = rt->spawn([](std::exception_ptr e) -> asio::awaitable<void> {
    co_await sleep_for(0ms);
    std::rethrow_exception(e);
  }(nest(std::make_exception_ptr(std::runtime_error("link closed")))));
  ASSERT_TRUE(failed.join().has_value());
  EXPECT_EQ(failed.outcome(), TaskOutcome::Failed);
  EXPECT_EQ(cap.find("task failed: link closed", "kivo_base::runtime").size(), 1U);

  auto [tx, rx] = mpsc::channel<int>(1);
  auto aborted = rt->spawn([](mpsc::Receiver<int> r, auto wrap) -> asio::awaitable<void> {
    try {
      (void)co_await r.recv();
    } catch (...) {
      std::rethrow_exception(wrap(std::current_exception()));
    }
  }(std::move(rx), nest));
  aborted.abort();
  ASSERT_TRUE(aborted.join().has_value());
  EXPECT_EQ(aborted.outcome(), TaskOutcome::Aborted);
  EXPECT_EQ(cap.find("task failed", "kivo_base::runtime").size(), 1U);
}

TEST(TaskHandle, AsyncWaitAndShutdownAbortsParkedTasks) {
  std::atomic<bool> destroyed{false};
  auto rt = Runtime::multi_thread("shutdown", 2);
  auto [tx, rx] = mpsc::channel<int>(1);
  auto parked = rt->spawn([](mpsc::Receiver<int> r, std::atomic<bool>* d) -> asio::awaitable<void> {
    Sentinel s{d};
    (void)co_await r.recv();
  }(std::move(rx), &destroyed));
  // A second task waits for the first asynchronously.
  auto waiter = rt->spawn([](TaskHandle h) -> asio::awaitable<void> { co_await h.wait(); }(parked));
  rt->shutdown();
  EXPECT_TRUE(parked.is_finished());
  EXPECT_TRUE(waiter.is_finished());
  EXPECT_EQ(parked.outcome(), TaskOutcome::Aborted);
  EXPECT_TRUE(destroyed.load());
  // Spawning after shutdown yields an already aborted task.
  auto late = rt->spawn([]() -> asio::awaitable<void> { co_return; }());
  EXPECT_EQ(late.outcome(), TaskOutcome::Aborted);
}

TEST(TaskHandle, ShutdownRacingSpawnsOnAnotherThreadAbortsEachCleanly) {
  // Shutdown aborts the tasks it finds, a task still being spawned too: the
  // start and the abort's signal must meet on the task's executor
  // (ThreadSanitizer sees it when they do not).
  for (int round = 0; round < 50; ++round) {
    auto rt = Runtime::multi_thread("spawn-race", 2);
    std::latch ready(2);
    std::vector<TaskHandle> spawned;
    std::thread spawner([&] {
      ready.arrive_and_wait();
      // Each task parks on a timer, which ends early only on the abort's
      // signal (a channel wait would also see the abort flag and hide a lost one).
      for (int i = 0; i < 100; ++i) spawned.push_back(rt->spawn(sleep_for(std::chrono::hours(1))));
    });
    ready.arrive_and_wait();
    rt->shutdown();
    spawner.join();
    for (auto& task : spawned) {
      ASSERT_TRUE(task.join().has_value());
      EXPECT_EQ(task.outcome(), TaskOutcome::Aborted);
    }
  }
}

TEST(Runtime, ShutdownFromOwnThreadDoesNotDeadlock) {
  auto rt = Runtime::multi_thread("self-stop", 2);
  auto [tx, rx] = oneshot::channel<bool>();
  rt->spawn([](Runtime* self, oneshot::Sender<bool> done) -> asio::awaitable<void> {
    self->shutdown();
    (void)done.send(true);
    co_return;
  }(rt.get(), std::move(tx)));
  EXPECT_EQ(rx.recv_blocking().value_or(false), true);
  rt.reset();
}

TEST(Runtime, DestroyedElsewhereFromItsOwnThread) {
  auto rt = Runtime::multi_thread("self-drop", 2);
  Runtime* raw = rt.get();
  // A task parked for good, on a value the test never sends, holds `held`: the
  // runtime's end drops it.
  auto [never_tx, never_rx] = oneshot::channel<bool>();
  auto [held_tx, held_rx] = oneshot::channel<bool>();
  raw->spawn(
      [](oneshot::Receiver<bool> never, oneshot::Sender<bool> held) -> asio::awaitable<void> {
        (void)co_await never.recv();
        (void)held.send(true);
      }(std::move(never_rx), std::move(held_tx)));
  auto [tx, rx] = oneshot::channel<bool>();
  raw->spawn(
      [](std::unique_ptr<Runtime> self, oneshot::Sender<bool> done) -> asio::awaitable<void> {
        destroy_elsewhere(std::move(self));
        (void)done.send(true);
        co_return;
      }(std::move(rt), std::move(tx)));
  EXPECT_EQ(rx.recv_blocking(10s).value_or(false), true);
  auto held = held_rx.recv_blocking(10s);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().is_closed()) << held.error().message();
}

// spawn_blocking: the work's value or what it threw, on a thread of its own.

struct BlockingSeen {
  std::thread::id thread;
  Runtime* runtime = nullptr;
  std::string name;
};

TEST(SpawnBlocking, ValueOrThrownTextFromAThreadOutsideTheRuntime) {
  auto rt = Runtime::multi_thread("blocking-test", 1);
  auto seen = rt->block_on([](Runtime* on) -> asio::awaitable<std::pair<BlockingSeen, bool>> {
    auto here = std::this_thread::get_id();
    auto got = co_await on->spawn_blocking([] {
      return BlockingSeen{std::this_thread::get_id(), Runtime::current(), current_thread_name()};
    });
    co_return std::pair{*got, here == got->thread};
  }(rt.get()));
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->second);
  EXPECT_EQ(seen->first.runtime, nullptr);
  EXPECT_EQ(seen->first.name, "blocking-test");

  auto errors = rt->block_on([]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto thrown = co_await spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    out.push_back(thrown ? "value" : thrown.error().message());
    auto odd = co_await spawn_blocking([] { throw 7; });
    out.push_back(odd ? "value" : odd.error().message());
    auto fine = co_await spawn_blocking([] {});
    out.push_back(fine ? "ok" : fine.error().message());
    co_return out;
  }());
  ASSERT_TRUE(errors.has_value());
  EXPECT_EQ(*errors, (std::vector<std::string>{"boom", "unknown exception", "ok"}));
}

/// Blocking work that waits until the test opens the gate.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  void pass() {
    const int now = ++running;
    running.notify_all();  // for a test that waits until the work runs
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    open.wait(false);
    --running;
    ++finished;
  }
  void release() {
    open = true;
    open.notify_all();
  }
};

asio::awaitable<void> pass_gate(Runtime* rt, Gate* gate) {
  (void)co_await rt->spawn_blocking([gate] { gate->pass(); });
}

TEST(SpawnBlocking, AtMostTheThreadLimitRunAtOnceAndTheRestWait) {
  auto rt = Runtime::multi_thread("blocking-limit", 2);
  Gate gate;
  const int n = static_cast<int>(kMaxBlockingThreads) + 6;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < n; ++i) tasks.push_back(rt->spawn(pass_gate(rt.get(), &gate)));
  ASSERT_TRUE(kivo::testing::eventually(
      [&] { return gate.running.load() == static_cast<int>(kMaxBlockingThreads); }));
  gate.release();
  for (auto& t : tasks) ASSERT_TRUE(t.join(10s).has_value());
  EXPECT_EQ(gate.finished.load(), n);
  EXPECT_EQ(gate.most.load(), static_cast<int>(kMaxBlockingThreads));
}

TEST(SpawnBlocking, AnAbortedWaitLetsTheWorkFinish) {
  auto rt = Runtime::multi_thread("blocking-abort", 1);
  Gate gate;
  auto task = rt->spawn(pass_gate(rt.get(), &gate));
  ASSERT_TRUE(kivo::testing::eventually([&] { return gate.running.load() == 1; }));
  task.abort();
  ASSERT_TRUE(task.join(10s).has_value());
  EXPECT_EQ(task.outcome(), TaskOutcome::Aborted);
  EXPECT_EQ(gate.finished.load(), 0);
  gate.release();
  EXPECT_TRUE(kivo::testing::eventually([&] { return gate.finished.load() == 1; }));
}

TEST(SpawnBlocking, ShutdownDropsWorkNotStartedAndDoesNotWaitPastItsGrace) {
  auto rt = Runtime::multi_thread("blocking-stop", 1);
  Gate gate;
  std::atomic<bool> late_ran{false};
  std::atomic<bool> late_queued{false};
  for (std::size_t i = 0; i < kMaxBlockingThreads; ++i) rt->spawn(pass_gate(rt.get(), &gate));
  ASSERT_TRUE(kivo::testing::eventually(
      [&] { return gate.running.load() == static_cast<int>(kMaxBlockingThreads); }));
  rt->spawn([](Runtime* on, std::atomic<bool>* ran, std::atomic<bool>* queued)
                -> asio::awaitable<void> {
    *queued = true;  // every blocking thread is busy: the work waits in the queue
    (void)co_await on->spawn_blocking([ran] { *ran = true; });
  }(rt.get(), &late_ran, &late_queued));
  ASSERT_TRUE(kivo::testing::eventually([&] { return late_queued.load(); }));
  rt->shutdown(50ms);  // the running work is still blocked: shutdown returns anyway
  gate.release();
  EXPECT_TRUE(kivo::testing::eventually(
      [&] { return gate.finished.load() == static_cast<int>(kMaxBlockingThreads); }));
  EXPECT_FALSE(late_ran.load());
}

TEST(SpawnBlocking, WorkThatOutlivesItsRuntimeWakesItsWaiterSafely) {
  // Nobody drives a current-thread runtime, so a shutdown without grace
  // leaves the task parked on its work, and the work's wake comes after the
  // runtime is gone: it must land in a context still alive, which then takes
  // the task's frame with it.
  auto rt = Runtime::current_thread();
  Gate gate;
  std::atomic<bool> frame_gone{false};
  struct SetOnExit {
    std::atomic<bool>* flag;
    ~SetOnExit() { *flag = true; }
  };
  rt->spawn([](Runtime* on, Gate* g, std::atomic<bool>* gone) -> asio::awaitable<void> {
    SetOnExit on_exit{gone};
    (void)co_await on->spawn_blocking([g] { g->pass(); });
  }(rt.get(), &gate, &frame_gone));
  // Drives the task up to its wait, until its work runs.
  ASSERT_TRUE(rt->block_on([](Runtime* on, Gate* g) -> asio::awaitable<void> {
                  auto started = on->spawn_blocking([g] { g->running.wait(0); });
                  (void)co_await std::move(started);
                }(rt.get(), &gate))
                  .has_value());
  rt->shutdown(0ms);
  rt.reset();
  EXPECT_FALSE(frame_gone.load());
  gate.release();
  EXPECT_TRUE(kivo::testing::eventually([&] { return frame_gone.load(); }));
}

// A task parked on a wait whose other end lives outside the runtime. What
// wakes it comes after the runtime is gone; the wake must land in a context
// still alive, which then takes the task's frame with it. One case per kind
// of wait.
struct OutsideWait {
  const char* what;
  /// The wait, and what ends it from outside.
  std::function<std::pair<asio::awaitable<void>, std::function<void()>>()> make;
};

template <class T>
std::shared_ptr<T> shared(T value) {
  return std::make_shared<T>(std::move(value));
}

asio::awaitable<void> park_then(asio::awaitable<void> wait, std::atomic<bool>* parking,
                                std::atomic<bool>* gone) {
  Sentinel on_exit{gone};
  *parking = true;
  co_await std::move(wait);
}

TEST(Runtime, ATaskParkedOnAWaitEndedAfterItsRuntimeIsGoneGoesSafely) {
  const std::vector<OutsideWait> waits = {
      {"mpsc send",
       [] {
         auto [tx, rx] = mpsc::channel<int>(1);
         auto wait = [](mpsc::Receiver<int> r) -> asio::awaitable<void> {
           (void)co_await r.recv();
         }(std::move(rx));
         return std::pair{std::move(wait),
                          std::function<void()>([tx = shared(std::move(tx))] {
                            (void)tx->try_send(1);
                          })};
       }},
      {"mpsc sender dropped",
       [] {
         auto [tx, rx] = mpsc::channel<int>(1);
         auto wait = [](mpsc::Receiver<int> r) -> asio::awaitable<void> {
           (void)co_await r.recv();
         }(std::move(rx));
         auto held = shared(std::optional<mpsc::Sender<int>>(std::move(tx)));
         return std::pair{std::move(wait), std::function<void()>([held] { held->reset(); })};
       }},
      {"oneshot send",
       [] {
         auto [tx, rx] = oneshot::channel<int>();
         auto wait = [](oneshot::Receiver<int> r) -> asio::awaitable<void> {
           (void)co_await r.recv();
         }(std::move(rx));
         return std::pair{std::move(wait), std::function<void()>([tx = shared(std::move(tx))] {
                            (void)tx->send(1);
                          })};
       }},
      {"broadcast send",
       [] {
         auto [tx, rx] = broadcast::channel<int>(4);
         auto wait = [](broadcast::Receiver<int> r) -> asio::awaitable<void> {
           (void)co_await r.recv();
         }(std::move(rx));
         return std::pair{std::move(wait), std::function<void()>([tx = shared(std::move(tx))] {
                            (void)tx->send(1);
                          })};
       }},
      {"watch send",
       [] {
         auto [tx, rx] = watch::channel<int>(0);
         auto wait = [](watch::Receiver<int> r) -> asio::awaitable<void> {
           (void)co_await r.changed();
         }(std::move(rx));
         return std::pair{std::move(wait), std::function<void()>([tx = shared(std::move(tx))] {
                            tx->send(1);
                          })};
       }},
      {"cancellation",
       [] {
         CancellationToken token;
         auto wait = [](CancellationToken t) -> asio::awaitable<void> {
           co_await t.cancelled();
         }(token);
         return std::pair{std::move(wait), std::function<void()>([token] { token.cancel(); })};
       }},
      {"async mutex unlock",
       [] {
         auto mutex = std::make_shared<AsyncMutex>();
         auto guard = shared(mutex->try_lock());
         auto wait = [](std::shared_ptr<AsyncMutex> m) -> asio::awaitable<void> {
           auto g = co_await m->lock();
         }(mutex);
         return std::pair{std::move(wait), std::function<void()>([guard] { guard->reset(); })};
       }},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.what);
    // Nobody drives a current-thread runtime, so a shutdown without grace
    // leaves the task parked.
    auto rt = Runtime::current_thread();
    std::atomic<bool> parking{false};
    std::atomic<bool> gone{false};
    auto [wait, wake] = w.make();
    rt->spawn(park_then(std::move(wait), &parking, &gone));
    // Drives the task up to its wait (one handler: it parks before this ends).
    ASSERT_TRUE(rt->block_on([]() -> asio::awaitable<void> { co_return; }()).has_value());
    ASSERT_TRUE(parking.load());
    rt->shutdown(0ms);
    rt.reset();
    EXPECT_FALSE(gone.load());
    wake();
    EXPECT_TRUE(kivo::testing::eventually([&] { return gone.load(); }));
  }
}

}  // namespace
}  // namespace kivo::base
