// Channel throughput and latency: broadcast fan-out of 256-byte Bytes to
// four receivers, and mpsc round trips between two threads.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/mpsc.hpp"
#include "base/runtime.hpp"

namespace {

using kivo::base::Bytes;
using kivo::base::Runtime;
namespace broadcast = kivo::base::broadcast;
namespace mpsc = kivo::base::mpsc;

constexpr int kReceivers = 4;
constexpr std::size_t kCapacity = 1024;
constexpr int kBurst = 256;  // items sent between yields, well below capacity

// One slot per receiver, written by that receiver alone. The totals are read only after the
// receivers have been waited for, so plain integers are enough.
struct ReceiverStats {
  std::int64_t items = 0;
  std::int64_t lagged = 0;
  std::int64_t shared = 0;  // items that shared the producer's buffer
};

// Counts items until the channel reports an error other than a lag. A lag only means that items
// were missed, so the loop adds their number and carries on. `origin` and `stats` are borrowed and
// must outlive the task.
asio::awaitable<void> drain(broadcast::Receiver<Bytes> rx, const Bytes* origin,
                            ReceiverStats& stats) {
  for (;;) {
    auto item = co_await rx.recv();
    if (item) {
      ++stats.items;
      stats.shared += item->shares_buffer_with(*origin) ? 1 : 0;
    } else if (item.error().kind() == kivo::base::ChannelErrorKind::Lagged) {
      stats.lagged += static_cast<std::int64_t>(item.error().lagged());
    } else {
      co_return;
    }
  }
}

// Producer and four receiving coroutines on one thread (one core).
void BM_BroadcastFanOutOneCore(benchmark::State& state) {
  auto rt = Runtime::current_thread();
  const Bytes item = Bytes::copy_from(std::string(256, 'k'));
  std::vector<ReceiverStats> stats(kReceivers);
  auto run = [](benchmark::State& st, const Bytes& payload,
                std::vector<ReceiverStats>& out) -> asio::awaitable<void> {
    auto [tx, rx] = broadcast::channel<Bytes>(kCapacity);
    std::vector<kivo::base::TaskHandle> tasks;
    auto* rt_now = Runtime::current();
    // Starts at 1 because the receiver that came with the channel takes slot 0 below. All four
    // subscribe before the first send, so none misses the start of the stream.
    for (int i = 1; i < kReceivers; ++i) {
      tasks.push_back(rt_now->spawn(drain(tx.subscribe(), &payload, out[static_cast<std::size_t>(i)])));
    }
    tasks.push_back(rt_now->spawn(drain(std::move(rx), &payload, out[0])));
    auto ex = co_await asio::this_coro::executor;
    int burst = 0;
    for (auto _ : st) {
      (void)tx.send(payload);
      if (++burst == kBurst) {
        burst = 0;
        // The send above does not suspend, and everything runs on one thread, so receivers get a
        // turn only when this coroutine yields. Posting to the executor queues its resumption and
        // lets other ready work run; without it the backlog would outgrow the channel and show up
        // as lag.
        co_await asio::post(ex, asio::use_awaitable);  // let the receivers drain
      }
    }
    { auto done = std::move(tx); }
    // The sender is gone by now, which is what lets each drain see the end of the channel and
    // return; waiting while still holding it would hang.
    for (auto& t : tasks) co_await t.wait();
  };
  (void)rt->block_on(run(state, item, stats));
  std::int64_t lagged = 0, shared = 0, received = 0;
  for (const auto& s : stats) {
    lagged += s.lagged;
    shared += s.shared;
    received += s.items;
  }
  state.counters["items/s per receiver"] =
      benchmark::Counter(static_cast<double>(received) / kReceivers, benchmark::Counter::kIsRate);
  state.counters["lagged"] = static_cast<double>(lagged);
  // Received items that did not share the producer's buffer: 1000 received and 990 shared gives
  // 10.
  state.counters["copies"] = static_cast<double>(received - shared);
}
BENCHMARK(BM_BroadcastFanOutOneCore);

// Producer on the benchmark thread, each receiver on a thread of its own.
void BM_BroadcastFanOutThreads(benchmark::State& state) {
  const Bytes item = Bytes::copy_from(std::string(256, 'k'));
  auto [tx, rx0] = broadcast::channel<Bytes>(kCapacity);
  std::vector<broadcast::Receiver<Bytes>> rxs;
  rxs.push_back(std::move(rx0));
  for (int i = 1; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
  std::vector<ReceiverStats> stats(kReceivers);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < rxs.size(); ++i) {
    // The receiver moves into its thread, while the stats slot and the item are borrowed. That
    // holds because `stats` already has its final size and the threads are joined before either
    // goes away.
    threads.emplace_back([rx = std::move(rxs[i]), &s = stats[i], &item]() mutable {
      for (;;) {
        auto got = rx.recv_blocking();
        if (got) {
          ++s.items;
          s.shared += got->shares_buffer_with(item) ? 1 : 0;
        } else if (got.error().kind() == kivo::base::ChannelErrorKind::Lagged) {
          s.lagged += static_cast<std::int64_t>(got.error().lagged());
        } else {
          return;
        }
      }
    });
  }
  // Nothing here waits for the receivers, so one that falls too far behind shows up in the lagged
  // counter.
  for (auto _ : state) (void)tx.send(item);
  { auto done = std::move(tx); }
  for (auto& t : threads) t.join();
  std::int64_t lagged = 0, received = 0, shared = 0;
  for (const auto& s : stats) {
    lagged += s.lagged;
    received += s.items;
    shared += s.shared;
  }
  state.counters["items/s per receiver"] =
      benchmark::Counter(static_cast<double>(received) / kReceivers, benchmark::Counter::kIsRate);
  state.counters["lagged"] = static_cast<double>(lagged);
  state.counters["copies"] = static_cast<double>(received - shared);
}
// Wall time, because the receivers work on other threads, whose CPU time the benchmark thread's
// own clock would not include.
BENCHMARK(BM_BroadcastFanOutThreads)->UseRealTime();

// Ping from the benchmark thread, pong from a plain thread: blocking ends.
void BM_MpscRoundTripThreads(benchmark::State& state) {
  auto [ping_tx, ping_rx] = mpsc::channel<int>(16);
  auto [pong_tx, pong_rx] = mpsc::channel<int>(16);
  std::thread echo([rx = std::move(ping_rx), tx = std::move(pong_tx)]() mutable {
    // Ends when the ping sender is dropped, or below when the pong receiver is gone.
    while (auto v = rx.recv_blocking()) {
      if (!tx.send_blocking(*v)) return;
    }
  });
  int n = 0;
  for (auto _ : state) {
    (void)ping_tx.send_blocking(n);
    // Waiting for each answer keeps a single value in flight, so the capacity of 16 is never
    // filled and the figure is hand-over time, not queueing.
    benchmark::DoNotOptimize(pong_rx.recv_blocking());
    ++n;
  }
  { auto done = std::move(ping_tx); }
  echo.join();
  state.counters["round trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// The benchmark thread spends much of a round trip blocked, which CPU time would leave out of the
// rate.
BENCHMARK(BM_MpscRoundTripThreads)->UseRealTime();

// Ping from the benchmark thread, pong from a coroutine on a single-thread runtime.
void BM_MpscRoundTripToCoroutine(benchmark::State& state) {
  auto rt = Runtime::single_thread("bench-echo");
  auto [ping_tx, ping_rx] = mpsc::channel<int>(16);
  auto [pong_tx, pong_rx] = mpsc::channel<int>(16);
  // The channel ends are passed as parameters, not captured: parameters are moved into the
  // coroutine's frame, while the lambda object is a temporary that dies at the end of this
  // statement, and captures would die with it.
  auto echo = rt->spawn([](mpsc::Receiver<int> rx, mpsc::Sender<int> tx) -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) {
      if (!co_await tx.send(*v)) co_return;
    }
  }(std::move(ping_rx), std::move(pong_tx)));
  int n = 0;
  for (auto _ : state) {
    (void)ping_tx.send_blocking(n);
    // Blocks this thread until the coroutine's reply arrives, so each iteration covers a wake-up
    // in both directions.
    benchmark::DoNotOptimize(pong_rx.recv_blocking());
    ++n;
  }
  { auto done = std::move(ping_tx); }
  (void)echo.join();
  state.counters["round trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MpscRoundTripToCoroutine)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
