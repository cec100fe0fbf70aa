#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>

#include "zenoh/transport.hpp"

namespace kz {
namespace {

NetworkMessage push_of(std::size_t size) {
  return Push{WireExpr{0, "kivo/left_hand/joint/states", false}, kQosDefault,
              Put{base::Bytes(std::vector<std::uint8_t>(size, 0x5a)), std::nullopt}};
}

// Encode and decode of a 1 KB Push/Put.
void BM_PushPutCodec1K(benchmark::State& state) {
  NetworkMessage msg = push_of(1024);
  std::vector<std::uint8_t> buf;
  buf.reserve(2048);
  for (auto _ : state) {
    buf.clear();
    Writer w(buf);
    encode_network(w, msg);
    Reader r(base::Bytes::copy_from(buf));
    auto back = decode_network(r);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_PushPutCodec1K);

// Two managers over loopback TCP; `b` counts (and optionally echoes) messages.
struct Pair {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<std::uint64_t> received{0};
  std::shared_ptr<Transport> echo;  // b's transport back to a, for ping-pong
  bool echo_on = false;
  std::unique_ptr<TransportManager> a, b;
  std::shared_ptr<Transport> a_to_b;

  explicit Pair(bool lowlatency) {
    TransportManagerOptions o;
    o.lowlatency = lowlatency;
    TransportCallbacks ca;
    ca.on_open = [this](const std::shared_ptr<Transport>&) -> MessageHandler {
      return [this](NetworkMessage&&) { bump(); };
    };
    TransportCallbacks cb;
    cb.on_open = [this](const std::shared_ptr<Transport>& t) -> MessageHandler {
      return [this, t](NetworkMessage&& m) {
        if (echo_on) {
          (void)t->send(m, true);
        } else {
          bump();
        }
      };
    };
    a = std::make_unique<TransportManager>(o, ca);
    b = std::make_unique<TransportManager>(o, cb);
    a_to_b = a->connect(b->listen("tcp/127.0.0.1:0").value()).value();
  }

  void bump() {
    received.fetch_add(1);
    std::lock_guard lock(mu);
    cv.notify_all();
  }

  void wait_for(std::uint64_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return received.load() >= n; });
  }
};

void BM_LoopbackThroughput64B(benchmark::State& state) {
  Pair pair(state.range(0) != 0);
  NetworkMessage msg = push_of(64);
  constexpr std::uint64_t kBurst = 1000;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kBurst; ++i) (void)pair.a_to_b->send(msg);
    sent += kBurst;
    pair.wait_for(sent);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.SetLabel(state.range(0) != 0 ? "lowlatency" : "universal");
}
BENCHMARK(BM_LoopbackThroughput64B)->Arg(0)->Arg(1)->UseRealTime();

// Round trip of one 64-byte express message; half of it is the one-way latency.
void BM_LoopbackRoundTrip64B(benchmark::State& state) {
  Pair pair(state.range(0) != 0);
  pair.echo_on = true;
  NetworkMessage msg = push_of(64);
  std::uint64_t n = 0;
  for (auto _ : state) {
    (void)pair.a_to_b->send(msg, true);
    pair.wait_for(++n);
  }
  state.SetLabel(state.range(0) != 0 ? "lowlatency" : "universal");
}
BENCHMARK(BM_LoopbackRoundTrip64B)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace kz
