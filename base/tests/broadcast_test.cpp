#include "base/async.hpp"
#include "base/channel/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/bytes.hpp"
#include "base/channel/oneshot.hpp"
#include "base/runtime.hpp"
#include "base/testing/eventually.hpp"
#include "base/timeout.hpp"

namespace kivo::base::broadcast {
namespace {

using namespace std::chrono_literals;

TEST(Broadcast, SlowReceiverLagsOnceThenResumesAtOldestHeld) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t lagged;  // 0: no lag reported
    int first;
  };
  const Case cases[] = {
      {1024, 1030, 6, 6},
      {1024, 1024, 0, 0},
      {1, 3, 2, 2},
      {4, 9, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " sent " << c.sent);
    auto [tx, rx] = channel<int>(c.capacity);
    for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(i).has_value());
    auto r = rx.try_recv();
    if (c.lagged != 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), ChannelError::lagged(c.lagged));
      EXPECT_EQ(r.error().message(), fmt::format("channel lagged by {}", c.lagged));
      r = rx.try_recv();
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.first);
    // The rest follows in order without another lag.
    for (int i = c.first + 1; i < c.sent; ++i) ASSERT_EQ(rx.try_recv().value_or(-1), i);
    EXPECT_EQ(rx.try_recv().error(), ChannelError::empty());
  }
}

asio::awaitable<void> yield_a_while() {
  for (int i = 0; i < 20; ++i) co_await sleep_for(0ms);
}

// A receiver takes what is queued in batches, yet an item it holds counts
// as lost once the sender overwrites its slot: it sees what a receiver
// taking one item at a time would see.
TEST(Broadcast, ABatchHeldByAReceiverLagsAsTheQueueWould) {
  struct Case {
    int sent_after;          // sent once the receiver took item 0 of 0..3
    std::uint64_t lagged;    // 0: none reported
    std::vector<int> rest;   // what follows
  };
  const Case cases[] = {
      {0, 0, {1, 2, 3}},
      {1, 0, {1, 2, 3, 4}},
      {2, 1, {2, 3, 4, 5}},           // item 1 held but overwritten
      {6, 5, {6, 7, 8, 9}},           // every held item and 4, 5 in the queue
      {3, 2, {3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent_after);
    auto [tx, rx] = channel<int>(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.send(i).has_value());
    ASSERT_EQ(rx.try_recv().value_or(-1), 0);
    for (int i = 0; i < c.sent_after; ++i) ASSERT_TRUE(tx.send(4 + i).has_value());
    auto r = rx.try_recv();
    if (c.lagged != 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), ChannelError::lagged(c.lagged));
      r = rx.try_recv();
    }
    std::vector<int> got;
    while (r) {
      got.push_back(*r);
      r = rx.try_recv();
    }
    EXPECT_EQ(r.error(), ChannelError::empty());
    EXPECT_EQ(got, c.rest);
  }
}

/// Records what a tap is handed and on which thread.
struct Recorder final : Tap<int> {
  std::mutex mutex;
  std::vector<int> items;
  std::vector<std::thread::id> threads;
  int closed = 0;
  void on_item(const int& v) override {
    std::lock_guard lock(mutex);
    items.push_back(v);
    threads.push_back(std::this_thread::get_id());
  }
  void on_closed() noexcept override {
    std::lock_guard lock(mutex);
    ++closed;
  }
};

// A tap gets the items queued for its receiver, then each later item inside
// the send that makes it, then the end; the other receivers are unaffected.
TEST(Broadcast, ATapIsHandedItemsOnTheSendingThread) {
  auto [tx, rx] = channel<int>(4);
  auto other = tx.subscribe();
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());
  auto tap = std::make_shared<Recorder>();
  rx.into_tap(tap);
  EXPECT_EQ(tap->items, (std::vector<int>{1, 2}));
  EXPECT_EQ(tx.receiver_count(), 2U);
  std::thread producer([&tx = tx] {
    (void)tx.send(3);
    (void)tx.send(4);
  });
  const auto producer_id = producer.get_id();
  producer.join();
  ASSERT_EQ(tap->items, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(tap->threads[2], producer_id);
  EXPECT_EQ(tap->threads[3], producer_id);
  for (int want : {1, 2, 3, 4}) EXPECT_EQ(other.try_recv().value_or(-1), want);
  // A channel whose only receiver is a tap still takes sends.
  { auto gone = std::move(other); }
  EXPECT_EQ(tx.send(5).value_or(0), 1U);
  EXPECT_EQ(tap->items.back(), 5);
  EXPECT_EQ(tap->closed, 0);
  { auto gone = std::move(tx); }
  EXPECT_EQ(tap->closed, 1);
}

// Dropping the tapped receiver removes the tap; a tap on a channel whose
// senders are gone gets what was queued and the end at once.
TEST(Broadcast, ATapEndsWithItsReceiverOrItsChannel) {
  {
    auto [tx, rx] = channel<int>(4);
    auto tap = std::make_shared<Recorder>();
    rx.into_tap(tap);
    ASSERT_TRUE(tx.send(1).has_value());
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0U);
    EXPECT_FALSE(tx.send(2).has_value());
    EXPECT_EQ(tap->items, std::vector<int>{1});
    EXPECT_EQ(tap->closed, 0);
  }
  {
    auto [tx, rx] = channel<int>(4);
    ASSERT_TRUE(tx.send(7).has_value());
    { auto gone = std::move(tx); }
    auto tap = std::make_shared<Recorder>();
    rx.into_tap(tap);
    EXPECT_EQ(tap->items, std::vector<int>{7});
    EXPECT_EQ(tap->closed, 1);
  }
}

// Cancelling a parked `ready()` is a normal outcome: the wait returns, no
// exception leaves it, and the item that comes later is still there.
TEST(Broadcast, ACancelledReadyReturnsNormally) {
  auto rt = Runtime::current_thread();
  auto [tx, rx] = channel<int>(4);
  asio::cancellation_signal cancel;
  std::optional<std::exception_ptr> ended;
  asio::co_spawn(rt->executor(), rx.ready(),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e) { ended = e; }));
  ASSERT_TRUE(rt->block_on(yield_a_while()).has_value());  // parked
  EXPECT_FALSE(ended);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(rt->block_on(yield_a_while()).has_value());
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, nullptr);
  ASSERT_TRUE(tx.send(3).has_value());
  EXPECT_EQ(rx.try_recv().value_or(-1), 3);
}

// Items sent unwoken are there at once for a receiver that looks, but a
// parked one sleeps on until `wake`, and then takes them all in order.
TEST(Broadcast, UnwokenSendsWakeParkedReceiversOnlyAtWake) {
  auto rt = Runtime::current_thread();  // nothing runs unless driven: fixed order
  auto [tx, rx] = channel<int>(8);
  auto looking = tx.subscribe();
  std::vector<int> got;
  auto task = rt->spawn([](Receiver<int>& r, std::vector<int>& out) -> asio::awaitable<void> {
    while (out.size() < 3) {
      auto v = co_await r.recv();
      if (!v) co_return;
      out.push_back(*v);
    }
  }(rx, got));
  ASSERT_TRUE(rt->block_on(yield_a_while()).has_value());  // parked
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(tx.send_unwoken(i).value_or(0), 2U);
  EXPECT_EQ(looking.try_recv().value_or(-1), 1);
  ASSERT_TRUE(rt->block_on(yield_a_while()).has_value());
  EXPECT_TRUE(got.empty());
  tx.wake();
  EXPECT_TRUE(rt->block_on(with_timeout(task.wait(), 5s)).value_or(false));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

// A receive with a timeout that was waiting when an item came unwoken, and
// whose deadline passed before the wake, returns that item: not Timeout.
TEST(Broadcast, ATimedReceiveTakesAnItemSentUnwokenBeforeItsDeadline) {
  // Built by hand to see the receive parked, and the send find it so.
  auto state = std::make_shared<detail::State<int>>(4);
  Sender<int> tx(state);
  Receiver<int> rx(state, 0);
  std::optional<std::expected<int, ChannelError>> got;
  // Long enough that the test thread cannot stall past it between the two steps below.
  std::thread reader([&] { got = rx.recv_blocking(2s); });
  EXPECT_TRUE(kivo::testing::eventually([&] {
    std::lock_guard lock(state->mutex);
    return !state->waiters.empty();
  }));
  EXPECT_EQ(tx.send_unwoken(7).value_or(0), 1U);
  {
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->wake_due) << "the receive still waited when the item came";
  }
  reader.join();  // at its deadline: nothing woke it
  tx.wake();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value_or(-1), 7);
}

TEST(Broadcast, LateReceiverSeesOnlyLaterItems) {
  auto [tx, early] = channel<int>(8);
  ASSERT_TRUE(tx.send(1).has_value());
  auto late = tx.subscribe();
  auto later = early.resubscribe();
  EXPECT_EQ(late.try_recv().error(), ChannelError::empty());
  EXPECT_EQ(tx.send(2).value_or(0), 3U);  // three receivers see it
  EXPECT_EQ(late.try_recv().value_or(-1), 2);
  EXPECT_EQ(later.try_recv().value_or(-1), 2);
  EXPECT_EQ(early.try_recv().value_or(-1), 1);
  EXPECT_EQ(early.try_recv().value_or(-1), 2);
}

// Every receive form drains what is left, then reports Closed for good.
TEST(Broadcast, DrainsThenClosedAfterLastSender) {
  enum class Mode { Try, Blocking, Async };
  auto rt = Runtime::multi_thread("bcast-drain", 1);
  for (Mode mode : {Mode::Try, Mode::Blocking, Mode::Async}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto [tx, rx] = channel<int>(4);
    auto tx2 = tx;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i).has_value());
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().value_or(-1), 0);  // one sender left: still open
    { auto gone = std::move(tx2); }
    auto next = [&]() -> std::expected<int, ChannelError> {
      switch (mode) {
        case Mode::Try:
          return rx.try_recv();
        case Mode::Blocking:
          return rx.recv_blocking();
        case Mode::Async:
          return rt->block_on(rx.recv()).value();
      }
      return std::unexpected(ChannelError::empty());
    };
    EXPECT_EQ(next().value_or(-1), 1);
    EXPECT_EQ(next().value_or(-1), 2);
    for (int again = 0; again < 2; ++again) {
      auto r = next();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), ChannelError::closed());
      EXPECT_EQ(r.error().message(), "channel closed");
    }
  }
}

// A weak handle neither keeps the channel open nor revives it.
TEST(Broadcast, WeakSenderUpgradesOnlyWhileASenderLives) {
  auto [tx, rx] = channel<int>(4);
  WeakSender<int> weak(tx);
  {
    auto strong = weak.upgrade();
    ASSERT_TRUE(strong);
    ASSERT_TRUE(strong->send(1).has_value());
    auto late = strong->subscribe();
    ASSERT_TRUE(strong->send(2).has_value());
    EXPECT_EQ(late.try_recv().value_or(-1), 2);
  }
  EXPECT_EQ(rx.try_recv().value_or(-1), 1);  // `tx` still holds it open
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value_or(-1), 2);
  EXPECT_EQ(rx.try_recv().error(), ChannelError::closed());
  EXPECT_FALSE(weak.upgrade());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(weak.upgrade());
}

TEST(Broadcast, ReceiversShareOneBuffer) {
  auto [tx, rx0] = channel<Bytes>(16);
  std::vector<Receiver<Bytes>> rxs;
  rxs.push_back(std::move(rx0));
  for (int i = 0; i < 3; ++i) rxs.push_back(tx.subscribe());
  EXPECT_EQ(tx.receiver_count(), 4U);

  auto item = Bytes::copy_from(std::string(256, 'x'));
  ASSERT_EQ(tx.send(item).value_or(0), 4U);
  std::vector<Bytes> got;
  for (auto& rx : rxs) got.push_back(rx.try_recv().value());
  for (const auto& g : got) {
    EXPECT_TRUE(g.shares_buffer_with(item));
    EXPECT_EQ(g.data(), item.data());  // same bytes, not a copy
  }
}

TEST(Broadcast, SendWithoutReceiversFailsAndHandsValueBack) {
  auto [tx, rx] = channel<std::string>(4);
  EXPECT_EQ(tx.receiver_count(), 1U);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0U);
  auto r = tx.send("payload");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error, ChannelError::closed());
  EXPECT_EQ(r.error().value, "payload");
  auto again = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 1U);
  EXPECT_TRUE(tx.send("next").has_value());
}

TEST(Broadcast, BlockingReceiveTimesOut) {
  auto [tx, rx] = channel<int>(4);
  EXPECT_EQ(rx.recv_blocking(1ms).error(), ChannelError::timeout());
  std::thread producer([&] { (void)tx.send(5); });
  EXPECT_EQ(rx.recv_blocking().value_or(-1), 5);
  producer.join();
}


// A receive already woken for an item but cancelled before it resumed (its
// sibling in `||` won) must leave the item for the next receive.
TEST(Broadcast, ReceiveCancelledAfterWakeLeavesItem) {
  using namespace asio::experimental::awaitable_operators;
  auto rt = Runtime::current_thread();  // nothing runs unless driven: fixed order
  auto [tx, rx] = channel<int>(4);
  auto [stop_tx, stop_rx] = oneshot::channel<int>();
  std::size_t winner = 99;
  auto task = rt->spawn([](Receiver<int>& r, oneshot::Receiver<int> stop,
                           std::size_t& won) -> asio::awaitable<void> {
    auto res = co_await (r.recv() || stop.recv());
    won = res.index();
  }(rx, std::move(stop_rx), winner));
  ASSERT_TRUE(rt->block_on(yield_a_while()).has_value());  // both branches parked
  ASSERT_TRUE(stop_tx.send(1).has_value());  // wakes the sibling first
  ASSERT_TRUE(tx.send(7).has_value());       // then the receive
  ASSERT_TRUE(rt->block_on(task.wait()).has_value());
  EXPECT_EQ(winner, 1U);
  EXPECT_EQ(rx.try_recv().value_or(-1), 7);
}

// A receive that loses a race against a timer is cancelled; whatever it was
// about to take must come out of the next receive instead, in order.
TEST(Broadcast, CancelledAsyncReceiveLosesNoItem) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kItems = 4000;
  auto rt = Runtime::multi_thread("bcast-cancel", 2);
  auto [tx, rx] = channel<int>(kItems);
  std::thread producer([&tx = tx] {
    for (int i = 0; i < kItems; ++i) {
      (void)tx.send(i);
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  auto result = rt->block_on([](Receiver<int>& r) -> asio::awaitable<std::pair<int, int>> {
    int expected = 0;
    int cancelled = 0;
    while (expected < kItems) {
      auto got = co_await (r.recv() || sleep_for(0ms));
      if (got.index() == 1) {
        ++cancelled;
        continue;
      }
      auto v = std::get<0>(std::move(got));
      if (!v || *v != expected) co_return std::pair{expected, cancelled};
      ++expected;
    }
    co_return std::pair{expected, cancelled};
  }(rx));
  producer.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, kItems);
  // A parked receive cancelled before any item arrived leaves it queued too.
  auto [tx2, rx2] = channel<int>(4);
  auto waiting = rt->spawn([](Receiver<int>& r) -> asio::awaitable<void> {
    (void)co_await r.recv();
  }(rx2));
  waiting.abort();
  ASSERT_TRUE(waiting.join().has_value());
  ASSERT_TRUE(tx2.send(9).has_value());
  EXPECT_EQ(rx2.try_recv().value_or(-1), 9);
}

TEST(Broadcast, ConcurrentReceiversSeeEveryItemInOrder) {
  constexpr int kItems = 5000;
  auto rt = Runtime::multi_thread("bcast-many", 3);
  auto [tx, rx0] = channel<int>(kItems);
  std::vector<Receiver<int>> rxs;
  rxs.push_back(std::move(rx0));
  for (int i = 0; i < 3; ++i) rxs.push_back(tx.subscribe());
  std::vector<TaskHandle> tasks;
  std::vector<int> counts(rxs.size(), 0);
  for (std::size_t i = 0; i < rxs.size(); ++i) {
    tasks.push_back(rt->spawn([](Receiver<int>& r, int& count) -> asio::awaitable<void> {
      while (auto v = co_await r.recv()) {
        if (*v != count) co_return;
        ++count;
      }
    }(rxs[i], counts[i])));
  }
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) (void)tx.send(i);
  });
  producer.join();
  for (auto& t : tasks) ASSERT_TRUE(t.join().has_value());
  for (int c : counts) EXPECT_EQ(c, kItems);
}

}  // namespace
}  // namespace kivo::base::broadcast
