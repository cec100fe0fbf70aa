// Callback subscriptions in an embedded interpreter: how many values a no-op
// Python callback gets from a stream fed at a fixed rate, and how many lag
// warnings the subscription logged on the way.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include "base/log.hpp"
#include "python/bench/embedded_python.hpp"
#include "python/module/module_init.hpp"
#include "python/streams/callback_subscription.hpp"
#include "python/tests/imu_stream.hpp"
#include "python/util/released_wait.hpp"

namespace py = pybind11;

namespace {

// Feeds `count` values spaced `period` apart (0: as fast as possible) to a
// subscription whose callback does nothing, then closes it. Counters:
// values_per_s delivered over the feeding time, delivered and lag_warnings.
void run_stream(benchmark::State& state, std::chrono::microseconds period, std::uint32_t count) {
  kivo::python::testing::ImuStream dev("BENCH1");
  py::object noop = py::eval("lambda v: None");
  double delivered = 0;
  double lags = 0;
  double seconds = 0;
  for (auto _ : state) {
    kivo::log::ScopedCapture cap("warn");
    py::object sub = dev.start(noop);
    auto& record = sub.cast<kivo::python::CallbackSubscription&>();
    const auto start = std::chrono::steady_clock::now();
    kivo::python::run_unlocked([&] {
      auto next = start;
      for (std::uint32_t i = 0; i < count; ++i) {
        dev.feed(i);
        if (period.count() > 0) {
          next += period;
          std::this_thread::sleep_until(next);
        }
      }
      // Let the worker drain what is queued (bounded).
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      auto last = record.received_count->load();
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = record.received_count->load();
        if (now == last) break;
        last = now;
      }
    });
    const auto end = std::chrono::steady_clock::now();
    sub.attr("close")();
    delivered += static_cast<double>(record.received_count->load());
    lags += static_cast<double>(cap.find("lagged", "kivo_sdk").size());
    seconds += std::chrono::duration<double>(end - start).count();
  }
  state.counters["values_per_s"] = delivered / seconds;
  state.counters["delivered"] = benchmark::Counter(delivered, benchmark::Counter::kAvgIterations);
  state.counters["lag_warnings"] = benchmark::Counter(lags, benchmark::Counter::kAvgIterations);
}

// A 1 kHz stream for one second.
void BM_NoopCallback1kHz(benchmark::State& state) {
  run_stream(state, std::chrono::microseconds(1000), 1000);
}
BENCHMARK(BM_NoopCallback1kHz)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A burst of 5000 values at once: past the 1024 the hub channel holds.
void BM_NoopCallbackBurst(benchmark::State& state) {
  run_stream(state, std::chrono::microseconds(0), 5000);
}
BENCHMARK(BM_NoopCallbackBurst)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return kivo::bench::run_with_embedded_python(argc, argv); }
