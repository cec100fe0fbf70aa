// SdkParamStore::get sits on the glove pipeline's per-frame path.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/frame/device_kind.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/params/param_store.hpp"

namespace {

using kivo::sdk::SdkParamStore;

// Fills a store with the values that the integer, array and text benchmarks read. It runs once for
// each store built, so installing the families must tolerate being repeated.
std::shared_ptr<SdkParamStore> make_store() {
  kivo::sdk::families::install_families();  // the glove's parameter rules
  constexpr std::uint8_t kGlove =
      kivo::core::frame::kind_code(kivo::core::frame::DeviceKind::Glove);
  auto store = std::make_shared<SdkParamStore>("BENCH1", kGlove, "bench", kivo::sdk::ParamTable{});
  (void)store->set("algorithms.emf_poses.rate_divider", 2);
  (void)store->set("algorithms.tactile_binary.sensitivity", 1.5);
  (void)store->set("visualization.waist_to_wrist_offset.position", kivo::sdk::ParamArray{0.1, 0.2, 0.3});
  (void)store->set("hand_model_content", std::string(20000, 'x'));
  return store;
}

void BM_GetInteger(benchmark::State& state) {
  // Being static, the store is built once and shared by all threads of the 1, 2 and 4 thread runs,
  // so the figure includes any contention between readers.
  static auto store = make_store();
  for (auto _ : state) benchmark::DoNotOptimize(store->get("algorithms.emf_poses.rate_divider"));
}
BENCHMARK(BM_GetInteger)->ThreadRange(1, 4);

void BM_GetArray(benchmark::State& state) {
  // Built before the loop, so setting up the store is not timed.
  auto store = make_store();
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->get("visualization.waist_to_wrist_offset.position"));
  }
}
BENCHMARK(BM_GetArray);

void BM_GetMissing(benchmark::State& state) {
  auto store = make_store();
  // make_store never sets this key, which makes this the lookup of a value nobody stored.
  for (auto _ : state) benchmark::DoNotOptimize(store->get("calibration.hand_model_path"));
}
BENCHMARK(BM_GetMissing);

// The runtime-only hand model text is copied whole by every get.
void BM_GetHandModelContent(benchmark::State& state) {
  // The stored text is 20000 characters long, so copying should weigh far more here than in the
  // integer lookup.
  auto store = make_store();
  for (auto _ : state) benchmark::DoNotOptimize(store->get("hand_model_content"));
}
BENCHMARK(BM_GetHandModelContent);

}  // namespace

BENCHMARK_MAIN();
