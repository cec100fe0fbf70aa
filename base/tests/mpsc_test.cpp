#include "base/async.hpp"
#include "base/channel/mpsc.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/channel/oneshot.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"

namespace kivo::base::mpsc {
namespace {

using namespace std::chrono_literals;

TEST(Mpsc, BlockingSendWaitsWhileFullThenFailsOnceReceiverGone) {
  auto [tx, rx] = channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("a").has_value());

  // Full: the blocking send only completes once the receiver makes room.
  auto second = std::async(std::launch::async, [&tx = tx] { return tx.send_blocking("b"); });
  EXPECT_EQ(rx.recv_blocking().value_or(""), "a");
  ASSERT_TRUE(second.get().has_value());
  EXPECT_EQ(rx.recv_blocking().value_or(""), "b");

  // Full again, and then the receiver goes away while the sender waits.
  ASSERT_TRUE(tx.try_send("c").has_value());
  auto third = std::async(std::launch::async, [&tx = tx] { return tx.send_blocking("d"); });
  { auto gone = std::move(rx); }
  auto r = third.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "channel closed");
  EXPECT_EQ(fmt::format("{}", r.error()), "channel closed");
  EXPECT_EQ(r.error().value, "d");  // handed back, not lost
  EXPECT_TRUE(tx.is_closed());
}

TEST(Mpsc, TrySendReportsFullAndClosed) {
  struct Case {
    const char* name;
    std::size_t queued;  // items already queued in a capacity-2 queue
    bool drop_receiver;
    std::optional<ChannelError> expected;
  };
  const Case cases[] = {
      {"room", 1, false, std::nullopt},
      {"full", 2, false, ChannelError::full()},
      {"receiver gone", 0, true, ChannelError::closed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>(2);
    for (std::size_t i = 0; i < c.queued; ++i) ASSERT_TRUE(tx.try_send(0).has_value());
    if (c.drop_receiver) rx.close();
    auto r = tx.try_send(7);
    if (!c.expected) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().error, *c.expected);
      EXPECT_EQ(r.error().value, 7);
    }
  }
  EXPECT_EQ(ChannelError::full().message(), "channel full");
}

TEST(Mpsc, ReceiverDrainsThenClosedWhenLastSenderGone) {
  auto rt = Runtime::multi_thread("mpsc", 2);
  auto [tx, rx] = channel<int>(4);
  constexpr int kPerSender = 500;
  std::vector<TaskHandle> senders;
  for (int s = 0; s < 3; ++s) {
    senders.push_back(rt->spawn([](Sender<int> out, int base) -> asio::awaitable<void> {
      for (int i = 0; i < kPerSender; ++i) {
        if (!co_await out.send(base + i)) co_return;
      }
    }(tx, s * kPerSender)));
  }
  { auto gone = std::move(tx); }
  // Per sender, order is kept; all arrive; then Closed.
  auto result = rt->block_on([](Receiver<int>& in) -> asio::awaitable<std::vector<int>> {
    std::vector<int> last(3, -1);
    int count = 0;
    while (auto v = co_await in.recv()) {
      int s = *v / kPerSender;
      if (*v <= last[s]) co_return std::vector<int>{};
      last[s] = *v;
      ++count;
    }
    co_return std::vector<int>{count};
  }(rx));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::vector<int>{3 * kPerSender});
  EXPECT_EQ(rx.try_recv().error(), ChannelError::closed());
  EXPECT_EQ(rx.recv_blocking().error(), ChannelError::closed());
}

// Woken for an item (or for room) but cancelled before resuming: the item
// stays queued, and the wake passes to the next waiting sender.
TEST(Mpsc, WaitsCancelledAfterWakeLoseNothing) {
  using namespace asio::experimental::awaitable_operators;
  auto rt = Runtime::current_thread();  // nothing runs unless driven: fixed order
  auto settle = []() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) co_await sleep_for(0ms);
  };

  auto [tx, rx] = channel<int>(1);
  auto [stop_tx, stop_rx] = oneshot::channel<int>();
  std::size_t winner = 99;
  auto receiver = rt->spawn([](Receiver<int>& r, oneshot::Receiver<int> stop,
                               std::size_t& won) -> asio::awaitable<void> {
    auto res = co_await (r.recv() || stop.recv());
    won = res.index();
  }(rx, std::move(stop_rx), winner));
  ASSERT_TRUE(rt->block_on(settle()).has_value());
  ASSERT_TRUE(stop_tx.send(1).has_value());
  ASSERT_TRUE(tx.try_send(7).has_value());
  ASSERT_TRUE(rt->block_on(receiver.wait()).has_value());
  EXPECT_EQ(winner, 1U);

  // The queue is full (7). Two senders wait for room; the first is woken
  // but cancelled, so the second must get the room.
  auto [stop2_tx, stop2_rx] = oneshot::channel<int>();
  auto loser = rt->spawn([](Sender<int> s, oneshot::Receiver<int> stop) -> asio::awaitable<void> {
    (void)co_await (s.send(8) || stop.recv());
  }(tx, std::move(stop2_rx)));
  auto second = rt->spawn([](Sender<int> s) -> asio::awaitable<void> {
    (void)co_await s.send(9);
  }(tx));
  ASSERT_TRUE(rt->block_on(settle()).has_value());
  ASSERT_TRUE(stop2_tx.send(1).has_value());
  EXPECT_EQ(rx.try_recv().value_or(-1), 7);  // room: wakes the first sender
  ASSERT_TRUE(rt->block_on(settle()).has_value());
  EXPECT_TRUE(loser.is_finished());
  EXPECT_TRUE(second.is_finished());
  EXPECT_EQ(rx.try_recv().value_or(-1), 9);
  EXPECT_EQ(rx.try_recv().error(), ChannelError::empty());
}

TEST(Mpsc, CancelledReceiveAndSendLoseNothing) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kItems = 4000;
  auto rt = Runtime::multi_thread("mpsc-cancel", 2);
  auto [tx, rx] = channel<int>(8);
  // Both ends race against a zero timer, so many waits are cancelled.
  auto producer = rt->spawn([](Sender<int> out) -> asio::awaitable<void> {
    for (int i = 0; i < kItems;) {
      auto r = co_await (out.send(i) || sleep_for(0ms));
      if (r.index() == 0) ++i;
    }
  }(std::move(tx)));
  auto got = rt->block_on([](Receiver<int>& in) -> asio::awaitable<int> {
    int expected = 0;
    for (;;) {
      auto r = co_await (in.recv() || sleep_for(0ms));
      if (r.index() == 1) continue;
      auto v = std::get<0>(std::move(r));
      if (!v) co_return expected;
      if (*v != expected) co_return -1;
      ++expected;
    }
  }(rx));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kItems);
  EXPECT_TRUE(producer.join().has_value());
}

// Readiness waits take nothing, so one that loses a race leaves the item
// queued; they end with the channel too.
TEST(Mpsc, ReadinessWaitsTakeNothing) {
  using namespace asio::experimental::awaitable_operators;
  auto rt = Runtime::multi_thread("mpsc-ready", 1);
  auto [tx, rx] = channel<int>(4);
  auto waiting = rt->spawn([](Receiver<int>& in) -> asio::awaitable<void> {
    co_await in.ready();
  }(rx));
  ASSERT_TRUE(tx.try_send(7).has_value());
  ASSERT_TRUE(waiting.join(5s).has_value());
  auto won = rt->block_on([](Receiver<int>& in) -> asio::awaitable<std::size_t> {
    auto done_now = []() -> asio::awaitable<void> { co_return; };
    auto r = co_await (done_now() || in.ready());
    co_return r.index();
  }(rx));
  ASSERT_TRUE(won.has_value());
  EXPECT_EQ(*won, 0u);
  EXPECT_EQ(rx.try_recv().value_or(-1), 7);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rt->block_on(rx.ready()).has_value());
}

TEST(Mpsc, BlockingReceiveTimesOut) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_EQ(rx.recv_blocking(1ms).error(), ChannelError::timeout());
  ASSERT_TRUE(tx.try_send(1).has_value());
  EXPECT_EQ(tx.send_blocking(2, 1ms).error().error, ChannelError::timeout());
  EXPECT_EQ(rx.try_recv().value_or(-1), 1);
  EXPECT_EQ(rx.try_recv().error(), ChannelError::empty());
}

// A source that produces items on the thread waiting for them: `produce`
// runs in its next wait, then it polls the wake-up until the receiver is
// woken or the deadline passes.
class ProducingDriver final : public base::detail::BlockingDriver {
 public:
  void wait(const std::atomic<bool>& woken, const std::shared_ptr<base::detail::WakeFd>& wake,
            std::optional<std::chrono::steady_clock::time_point> deadline) override {
    if (auto p = std::exchange(produce, nullptr)) {
      p();
      // Woken from its own thread: nothing to poll for.
      pollfd fd{wake->fd(), POLLIN, 0};
      EXPECT_EQ(::poll(&fd, 1, 0), 0);
    }
    while (!woken.load()) {
      int ms = -1;
      if (deadline) {
        ms = static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                            std::chrono::steady_clock::now())
                   .count()));
      }
      pollfd fd{wake->fd(), POLLIN, 0};
      polling.store(true);
      const int ready = ::poll(&fd, 1, ms);
      polling.store(false);
      if (ready == 0) return;
      wake->clear();
    }
  }

  std::function<void()> produce;
  std::atomic<bool> polling{false};
};

TEST(Mpsc, ABlockedReceiveWaitsThroughTheChannelsDriver) {
  auto driver = std::make_shared<ProducingDriver>();
  auto [tx, rx] = channel<int>(4, driver);
  std::optional<Sender<int>> sender(std::move(tx));
  driver->produce = [&] { EXPECT_TRUE(sender->try_send(7).has_value()); };
  EXPECT_EQ(rx.recv_blocking(10s).value_or(-1), 7);
  // Another thread's send wakes the driver's wait.
  std::thread other([&] {
    EXPECT_TRUE(kivo::testing::eventually([&] { return driver->polling.load(); }));
    EXPECT_TRUE(sender->try_send(8).has_value());
  });
  EXPECT_EQ(rx.recv_blocking(10s).value_or(-1), 8);
  other.join();
  EXPECT_EQ(rx.recv_blocking(20ms).error(), ChannelError::timeout());
  // So does the last sender's end.
  std::thread closer([&] {
    EXPECT_TRUE(kivo::testing::eventually([&] { return driver->polling.load(); }));
    sender.reset();
  });
  EXPECT_EQ(rx.recv_blocking(10s).error(), ChannelError::closed());
  closer.join();
}

// The driven wait of the receive every channel shares: an item queued
// without a wake (as by a sender that wakes once for many) while the driver
// waits, whose deadline then passes, is returned: not Timeout.
TEST(Mpsc, ADrivenReceiveTakesAnItemQueuedUnwokenBeforeItsDeadline) {
  std::mutex mutex;
  base::detail::WaitList waiters;
  std::deque<int> queue;
  ProducingDriver driver;
  driver.produce = [&] {
    std::lock_guard lock(mutex);
    queue.push_back(7);
  };
  auto take = [&]() -> std::expected<int, ChannelError> {
    if (queue.empty()) return std::unexpected(ChannelError::empty());
    const int v = queue.front();
    queue.pop_front();
    return v;
  };
  auto got = base::detail::receive_blocking(mutex, waiters, &driver, 20ms, take);
  EXPECT_EQ(got.value_or(-1), 7);
  EXPECT_EQ(base::detail::receive_blocking(mutex, waiters, &driver, 1ms, take).error(),
            ChannelError::timeout());
}

// Unbounded: no send ever waits or reports Full, whatever the receiver does;
// order is kept and the end is reported as for a bounded queue.
TEST(Mpsc, UnboundedSendsNeverWait) {
  auto rt = Runtime::current_thread();
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(tx.capacity(), kUnbounded);
  constexpr int kItems = 100'000;
  for (int i = 0; i < kItems / 2; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
  auto sent = rt->block_on([](Sender<int> out) -> asio::awaitable<bool> {
    for (int i = kItems / 2; i < kItems; ++i) {
      if (!co_await out.send(i)) co_return false;
    }
    co_return true;
  }(tx));
  ASSERT_TRUE(sent.value_or(false));
  ASSERT_TRUE(tx.send_blocking(kItems, std::chrono::milliseconds(0)).has_value());
  { auto gone = std::move(tx); }
  for (int i = 0; i <= kItems; ++i) ASSERT_EQ(rx.try_recv().value_or(-1), i);
  EXPECT_EQ(rx.try_recv().error(), ChannelError::closed());
}

}  // namespace
}  // namespace kivo::base::mpsc
