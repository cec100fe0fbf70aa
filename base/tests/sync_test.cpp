/*
 * Exercises cancellation tokens, the watch channel and the async mutex, each with coroutines on a
 * Runtime and, in most tests, with plain threads beside them. Tasks are spawned, made to wait, and
 * then released by a cancel, a send, an abort or a dropped guard. What they share lives on the
 * test's stack, so every test waits for its tasks before reading the results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/cancel.hpp"
#include "base/channel/async_mutex.hpp"
#include "base/channel/watch.hpp"
#include "base/runtime.hpp"

namespace kivo::base {
namespace {

using namespace std::chrono_literals;

// Posting to the coroutine's own executor suspends it and queues the rest behind work already
// posted there, which gives other tasks a turn.
asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// ---- CancellationToken ----

TEST(CancellationToken, CancellingReachesDescendantsOnly) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();
  auto copy = child;

  // Cancelling the middle of the tree must go down to the grandchild and across to the copy, which
  // shares the child's state, but not up to the root or over to the sibling.
  child.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());  // born cancelled
}

TEST(CancellationToken, WaitersWakeOnParentCancelFromAnotherThread) {
  auto rt = Runtime::multi_thread("cancel", 2);
  CancellationToken root;
  std::vector<TaskHandle> waiters;
  for (int i = 0; i < 4; ++i) {
    // The token is a parameter and not a capture: the lambda is a temporary, and its captures
    // would be gone when the coroutine resumes, while parameters are kept in the coroutine frame.
    // The middle token of root.child().child() is a temporary too, so the cancel must still pass
    // through that level.
    waiters.push_back(rt->spawn([](CancellationToken t) -> asio::awaitable<void> {
      co_await t.cancelled();
    }(root.child().child())));
  }
  // Nothing waits for the tasks to start, so a waiter may find its token already cancelled or be
  // woken later. Both must end as Completed.
  std::thread([root] { root.cancel(); }).join();
  for (auto& w : waiters) {
    ASSERT_TRUE(w.join().has_value());
    EXPECT_EQ(w.outcome(), TaskOutcome::Completed);
  }
  // The wait itself can be aborted.
  CancellationToken never;
  // No one cancels this token, so only the abort can end the task.
  auto stuck = rt->spawn([](CancellationToken t) -> asio::awaitable<void> {
    co_await t.cancelled();
  }(never));
  stuck.abort();
  ASSERT_TRUE(stuck.join().has_value());
  EXPECT_EQ(stuck.outcome(), TaskOutcome::Aborted);
}

// ---- watch ----

TEST(Watch, ReceiversSeeLatestValueAndChanges) {
  auto [tx, rx] = watch::channel<std::string>("initial");
  EXPECT_EQ(rx.borrow(), "initial");
  EXPECT_EQ(rx.has_changed().value_or(true), false);
  EXPECT_EQ(rx.changed_blocking(1ms).error(), ChannelError::timeout());

  tx.send("one");
  tx.send("two");  // intermediate values may be skipped
  // A new receiver counts the current value as seen, while rx still has a change pending.
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2U);
  EXPECT_EQ(late.has_changed().value_or(true), false);
  EXPECT_EQ(rx.has_changed().value_or(false), true);
  EXPECT_TRUE(rx.changed_blocking().has_value());
  EXPECT_EQ(rx.borrow(), "two");
  EXPECT_EQ(rx.has_changed().value_or(true), false);

  auto rt = Runtime::multi_thread("watch", 1);
  // Moving tx into a local drops the sender when the lambda returns, so the channel closes right
  // after the send. The receiver may look before or after that and must get "three" first either
  // way.
  std::thread sender([tx = std::move(tx)]() mutable {
    tx.send("three");
    auto gone = std::move(tx);
  });
  auto first = rt->block_on(rx.changed());
  sender.join();
  // The outer result is block_on's own; the inner one is what changed() returned.
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());  // "three" arrived before Closed
  EXPECT_EQ(rx.borrow_and_update(), "three");
  auto closed = rt->block_on(rx.changed());
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->error(), ChannelError::closed());
  // This receiver never looked at "three", yet has_changed reports the closed channel rather than
  // the unseen value.
  EXPECT_EQ(late.has_changed().error(), ChannelError::closed());
}

// ---- AsyncMutex ----

TEST(AsyncMutex, WaitersGetLockInArrivalOrderAndCancelledOnesLeave) {
  auto rt = Runtime::current_thread();
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  std::vector<int> order;
  std::vector<TaskHandle> tasks;
  for (int id = 0; id < 5; ++id) {
    tasks.push_back(rt->spawn([](AsyncMutex& m, std::vector<int>& out, int me) -> asio::awaitable<void> {
      auto guard = co_await m.lock();
      out.push_back(me);
      co_await yield_now();  // held across a suspension
    }(mutex, order, id)));
  }
  auto release = rt->block_on([](std::optional<AsyncMutex::Guard>& g, TaskHandle victim)
                                  -> asio::awaitable<void> {
    co_await yield_now();  // let all five queue up
    // The victim is task 2, still queued because the test holds the lock. The yield after the
    // abort gives it a turn to leave before the guard is reset.
    victim.abort();
    co_await yield_now();
    g.reset();
    co_await victim.wait();
  }(held, tasks[2]));
  ASSERT_TRUE(release.has_value());
  auto drain = rt->block_on([](std::vector<TaskHandle> ts) -> asio::awaitable<void> {
    for (auto& t : ts) co_await t.wait();
  }(tasks));
  ASSERT_TRUE(drain.has_value());
  // Id 2 is missing and the rest keep their arrival order. The try_lock below shows that the
  // aborted waiter did not keep the lock.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  constexpr int kTasks = 4;
  constexpr int kRounds = 500;
  auto rt = Runtime::multi_thread("mutex", 4);
  AsyncMutex mutex;
  int counter = 0;  // plain int: only the mutex protects it
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(rt->spawn([](AsyncMutex& m, int& c) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await m.lock();
        // The read and the write are split by a suspension, so a second holder in between would
        // have its increment overwritten and the total would fall short.
        int seen = c;
        co_await yield_now();
        c = seen + 1;
      }
    }(mutex, counter)));
  }
  std::thread plain([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = mutex.lock_blocking();
      ++counter;
    }
  });
  plain.join();
  for (auto& t : tasks) ASSERT_TRUE(t.join().has_value());
  // Four tasks and one thread with 500 rounds each make 2500. All are joined by now, so the plain
  // read does not race.
  EXPECT_EQ(counter, (kTasks + 1) * kRounds);
}

}  // namespace
}  // namespace kivo::base
