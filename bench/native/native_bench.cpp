// The native bridge on the stand-in's simulated bus. Each figure stands beside
// a baseline measured in the same run, with their ratio:
// - a 20-joint read against one single-register read at the same per-request
//   latency: the batch is in flight at once, so the ratio stays near 1, not 20;
// - an intake push against the bare copy of one frame;
// - a filter step of the realtime controller against copying 20 values.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "native/intake.hpp"
#include "native/devlib/sim/control.hpp"
#include "native/session.hpp"
#include "native/shim/controller.hpp"

namespace {

namespace sim = kivohandcpp::sim;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes the simulated latency in microseconds from the benchmark argument and times both reads by
// hand within one iteration, so the two sums cover the same iterations under the same conditions.
void BM_JointReadAgainstOneRequest(benchmark::State& state) {
  const auto latency = std::chrono::microseconds(state.range(0));
  auto& bus = sim::Bus::instance();
  // The bus is one shared instance and the library may call this function several times while it
  // settles on an iteration count, so each call starts from a cleared bus before adding its hand.
  bus.reset();
  bus.add_hand({.usb_serial = "BENCH"}).set_latency(latency);
  auto session = kivo::native::HandSession::open("BENCH").value();
  Clock::duration joint_read{}, one_request{};
  for (auto _ : state) {
    // The lock is taken before the first clock reading, so waiting for it counts in neither
    // figure, and it is held across both reads.
    auto h = session->lock();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(h->read_joint_state());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(h->read_temperature());
    one_request += Clock::now() - t1;
    joint_read += t1 - t0;
  }
  // The sums become means per iteration: 0.5 s over 1000 iterations gives 500 us. The ratio needs
  // no division by n, since both sums span the same iterations.
  const auto n = static_cast<double>(state.iterations());
  state.counters["joint_read_us"] = seconds(joint_read) / n * 1e6;
  state.counters["one_request_us"] = seconds(one_request) / n * 1e6;
  state.counters["ratio"] = seconds(joint_read) / seconds(one_request);
  // The session goes before the bus is cleared, so it is never left open on a hand that has been
  // removed.
  session.reset();
  bus.reset();
}
// Real time decides the iteration count here, because time spent waiting out the latency would
// hardly show as CPU time.
BENCHMARK(BM_JointReadAgainstOneRequest)->Arg(200)->Arg(1000)->UseRealTime();

void BM_IntakePushAgainstCopy(benchmark::State& state) {
  kivo::native::TactileIntake intake;
  std::array<float, 768> pressure{};
  kivo::native::NativeTactileFrame target;
  std::uint32_t sequence = 0;
  Clock::duration push{}, copy{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Pushes are timed in batches of 64, which spreads the cost of the clock readings thinly over
    // calls that are short themselves.
    for (int i = 0; i < 64; ++i) {
      ++sequence;
      // The intake is handed over as its address in an integer, so it must outlive the pushes. The
      // sequence keeps rising across batches, so no push repeats the number before it.
      kivo_hand_native_push_tactile_frame(reinterpret_cast<std::uintptr_t>(&intake), 0, sequence,
                                          sequence, pressure.data());
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < 64; ++i) {
      pressure[0] = static_cast<float>(i);
      // The length comes from the target, so the source of 768 floats must be at least that large.
      std::memcpy(target.pressure.data(), pressure.data(), sizeof(target.pressure));
      benchmark::DoNotOptimize(target);
    }
    copy += Clock::now() - t1;
    push += t1 - t0;
  }
  // The factor 64 must match both inner loops, or the nanosecond figures come out wrong while the
  // ratio still looks right.
  const auto n = static_cast<double>(state.iterations()) * 64;
  state.counters["push_ns"] = seconds(push) / n * 1e9;
  state.counters["copy_ns"] = seconds(copy) / n * 1e9;
  state.counters["ratio"] = seconds(push) / seconds(copy);
}
BENCHMARK(BM_IntakePushAgainstCopy);

void BM_FilterStepAgainstCopy(benchmark::State& state) {
  kivohandcpp::JointArray positions{};
  kivohandcpp::device::FilteredController<kivohandcpp::filter::LowPass, true> controller(
      {10.0, 0.0}, positions);
  controller.setup(1000.0);
  controller.set_targets(kivohandcpp::JointArray{{{1, 1, 1, 1}}});
  kivohandcpp::JointArray copied{};
  Clock::duration step{}, copy{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 256; ++i) {
      // Each output is the next input, so the steps form a chain and cannot be computed
      // independently of one another.
      positions = controller.step(positions);
      benchmark::DoNotOptimize(positions);
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < 256; ++i) {
      copied = positions;
      benchmark::DoNotOptimize(copied);
      // Makes the compiler assume memory has changed, so it cannot drop or merge the repeated
      // copies.
      benchmark::ClobberMemory();
    }
    copy += Clock::now() - t1;
    step += t1 - t0;
  }
  const auto n = static_cast<double>(state.iterations()) * 256;
  state.counters["step_ns"] = seconds(step) / n * 1e9;
  state.counters["copy20_ns"] = seconds(copy) / n * 1e9;
  state.counters["ratio"] = seconds(step) / seconds(copy);
}
BENCHMARK(BM_FilterStepAgainstCopy);

}  // namespace

BENCHMARK_MAIN();
