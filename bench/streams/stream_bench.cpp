// Device stream costs over an in-memory link:
// - fan-out: stream values from the message actor through one broadcast
//   channel to 1 or 4 receivers; the allocations per value must not grow
//   with the receivers (one shared buffer per value);
// - publish latency: a 1 kHz publisher of 250-byte values while a
//   subscribe waits for a device that answers after `range(0)` ms; the
//   latency must not grow with that delay.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/async.hpp"
#include "base/channel/oneshot.hpp"
#include "base/runtime.hpp"
#include "client/message/manager.hpp"
#include "client/stream/manager.hpp"
#include "client/tests/fake_transport.hpp"
#include "core/frame/messages.hpp"
#include "core/varint.hpp"

#include "bench/alloc_count.hpp"

using kivo::bench::g_allocs;

namespace {

using namespace std::chrono_literals;
namespace fr = kivo::core::frame;
namespace client = kivo::client;
namespace stream = kivo::client::stream;
using Bytes = std::vector<std::uint8_t>;
using kivo::base::Runtime;

// Builds an encoded stream frame whose payload is the stream id and timestamp as varints, followed
// by `len` filler bytes.
Bytes stream_frame(std::uint16_t stream_id, std::uint64_t ts, std::size_t len) {
  // 13 bytes hold the longest pair of varints: 3 for 16 bits and 10 for 64 bits, at seven bits per
  // byte. The payload is then cut to the length really used before the filler is appended.
  Bytes payload(13);
  std::size_t n = kivo::core::varint::encode(stream_id, payload.data());
  n += kivo::core::varint::encode(ts, payload.data() + n);
  payload.resize(n);
  payload.resize(n + len, 0x5A);
  fr::FrameBuilder b;
  b.header.msg_type = fr::msg::kStreamData;
  (void)b.set_payload(payload);
  // Encoding needs a buffer of the full frame size; the returned length then trims it to the real
  // frame.
  Bytes out(fr::kFrameBufferSize);
  out.resize(*fr::Frame::encode(b, out));
  return out;
}

// Runs a coroutine on the runtime and blocks the calling thread for its result, so call it from
// outside the runtime's own threads. It aborts if no result arrives within 30 s. The task and
// sender are passed as parameters because the coroutine frame keeps those, while captures would
// die with the temporary lambda.
template <class T>
T run(Runtime& rt, asio::awaitable<T> a) {
  auto [tx, rx] = kivo::base::oneshot::channel<T>();
  rt.spawn(
      [](asio::awaitable<T> task, kivo::base::oneshot::Sender<T> out) -> asio::awaitable<void> {
        (void)out.send(co_await std::move(task));
      }(std::move(a), std::move(tx)));
  auto r = rx.recv_blocking(30s);
  if (!r) std::abort();
  return std::move(*r);
}

// Values per second through the actor's dispatch to `range(0)` receivers.
void BM_StreamFanOut(benchmark::State& state) {
  constexpr std::size_t kBatch = 1000;  // below the channel capacity: no lag
  const auto receivers = static_cast<std::size_t>(state.range(0));
  auto rt = Runtime::multi_thread("bench-fanout", 2);
  auto link = std::make_shared<client::testing::FakeLink>();
  auto m = client::MessageManager::start(
                *rt, std::make_unique<client::testing::FakeTransport>(link), client::MessageConfig{})
                .value();
  auto [tx, rx0] =
      kivo::base::broadcast::channel<kivo::base::Bytes>(stream::kStreamChannelCapacity);
  std::vector<stream::StreamReceiver> rx;
  rx.push_back(std::move(rx0));
  // The first receiver came with the channel, so Arg(4) adds three here. They must subscribe
  // before `tx` is moved away below.
  for (std::size_t i = 1; i < receivers; ++i) rx.push_back(tx.subscribe());
  (void)m.command_sender().try_send(client::command::RegisterDispatcher{7, tx});
  { auto actor_holds_it = std::move(tx); }
  std::vector<Bytes> frames;
  // Frames are encoded ahead of the loop, so their cost is not measured. Their stream id 7 has to
  // match the id registered with the dispatcher.
  for (std::size_t i = 0; i < kBatch; ++i) frames.push_back(stream_frame(7, i, 250));

  std::int64_t shared = 0;
  std::int64_t values = 0;
  // Read after the setup, so that only allocations from here on count towards the figure per
  // value.
  const auto before = g_allocs.load();
  for (auto _ : state) {
    // Each iteration delivers the whole batch, waits until the link reports it processed, and only
    // then drains the receivers, so try_recv can be used without waiting.
    for (const auto& f : frames) link->deliver(f);
    (void)link->wait_processed(link->delivered(), 30s);
    for (std::size_t i = 0; i < kBatch; ++i) {
      const std::uint8_t* first = nullptr;
      for (auto& r : rx) {
        auto v = r.try_recv();
        // A missed value is left out of `values`, so the shared ratio covers received values only.
        if (!v) continue;
        ++values;
        // The first receiver's address is the reference and matches itself. One receiver therefore
        // gives 1.0 in any case; with four, four different addresses per value would give 0.25.
        if (first == nullptr) first = v->span().data();
        shared += v->span().data() == first;
      }
    }
  }
  // Counts values sent, not values received, so the rate does not rise merely because there are
  // more receivers.
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                                                  benchmark::Counter::kIsRate);
  state.counters["allocs/value"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                         (static_cast<double>(state.iterations()) * kBatch));
  // 1.0 when every receiver got the very same buffer.
  state.counters["shared"] =
      benchmark::Counter(values ? static_cast<double>(shared) / static_cast<double>(values) : 0);
  (void)run(*rt, m.shutdown());
  (void)m.actor_task().join(5s);
}
BENCHMARK(BM_StreamFanOut)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

/// Answers stream opens at once and a subscribe only when `answer` runs.
class SlowDevice {
 public:
  // The returned function captures `this`, so the device must outlive every call the link makes to
  // it.
  client::testing::FakeLink::Responder responder() {
    return [this](const fr::Frame& req) {
      auto reply = reply_to(req);
      if (req.header.msg_type != fr::msg::kSubscribe) return std::vector<Bytes>{reply};
      // The reply is stored under the lock and an empty list is returned, so the subscribe stays
      // unanswered until answer() delivers the stored frame.
      std::lock_guard lock(mutex_);
      held_ = std::move(reply);
      cv_.notify_all();
      return std::vector<Bytes>{};
    };
  }
  /// Waits for the subscribe, then answers it after `delay`.
  void answer(client::testing::FakeLink& link, std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    // The predicate also covers a subscribe that arrived before this wait began. The lock is
    // released before the sleep, so the responder is not blocked during the delay.
    cv_.wait(lock, [&] { return held_.has_value(); });
    lock.unlock();
    std::this_thread::sleep_for(delay);
    link.deliver(*held_);
  }

 private:
  // Skips the first payload byte, reads the request id and echoes it in the reply, which keeps the
  // session and sequence number and uses the request's message type plus one.
  static Bytes reply_to(const fr::Frame& req) {
    auto p = req.payload();
    std::size_t pos = 1;
    auto rid = kivo::core::varint::decode<std::uint16_t>(p, pos);
    Bytes body = {0, 0, 1};
    for (std::uint16_t v : {*rid, std::uint16_t{40}, std::uint16_t{100}}) {
      std::uint8_t buf[3];
      auto n = kivo::core::varint::encode(v, buf);
      body.insert(body.end(), buf, buf + n);
    }
    return client::testing::make_frame(static_cast<std::uint8_t>(req.header.msg_type + 1),
                                       req.header.session_id, req.header.seq, body);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Bytes> held_;
};

void BM_PublishLatencyDuringSlowSubscribe(benchmark::State& state) {
  const auto delay = std::chrono::milliseconds(state.range(0));
  auto rt = Runtime::multi_thread("bench-publish", 2);
  auto link = std::make_shared<client::testing::FakeLink>();
  SlowDevice device;
  link->set_responder(device.responder());
  auto m = client::MessageManager::start(
                *rt, std::make_unique<client::testing::FakeTransport>(link), client::MessageConfig{})
                .value();
  auto [streams, cancels] = stream::StreamManager::create(m, 1);
  // The publish stream is opened before the subscribe starts, so the loop has a working id from
  // its first tick.
  auto id = run(*rt, streams.open_publish("bench", 1, 1));
  if (!id) std::abort();
  auto [done_tx, done_rx] = kivo::base::oneshot::channel<bool>();
  rt->spawn(
      [](stream::StreamManager sm, kivo::base::oneshot::Sender<bool> out) -> asio::awaitable<void> {
        (void)out.send((co_await sm.subscribe("slow", 2, 1)).has_value());
      }(streams, std::move(done_tx)));
  std::thread answering([&] { device.answer(*link, delay); });

  const Bytes value(250, 0x5A);
  double worst = 0;
  std::int64_t failed = 0;
  // Each deadline is the previous one plus 1 ms, not the current time plus 1 ms. After a publish
  // of 3 ms the next sleeps return at once until the schedule is caught up, so the average rate
  // holds.
  auto tick = std::chrono::steady_clock::now();
  for (auto _ : state) {
    tick += 1ms;
    std::this_thread::sleep_until(tick);
    const auto start = std::chrono::steady_clock::now();
    failed += !streams.publish_blocking(*id, value);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Manual timing reports the publish call alone and leaves out the sleep between ticks.
    state.SetIterationTime(took.count());
    worst = std::max(worst, took.count());
  }
  // The thread uses `device` and `link`, so it must end before they go. The subscribe result read
  // next counts as 0 if it failed or does not come within 30 s.
  answering.join();
  state.counters["subscribed"] = benchmark::Counter(done_rx.recv_blocking(30s).value_or(false));
  state.counters["worst_us"] = benchmark::Counter(worst * 1e6);
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed));
  (void)run(*rt, m.shutdown());
  (void)m.actor_task().join(5s);
}
// 2500 sends at 1 kHz span the 2 s wait.
BENCHMARK(BM_PublishLatencyDuringSlowSubscribe)
    ->Arg(0)
    ->Arg(2000)
    ->Iterations(2500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
