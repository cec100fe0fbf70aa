// Typed GET and SET per second through the SDK's device handle, over
// loopback UDP to the simulated device with the typed fixture: the C++ side
// of bench/python_access.py, which times the same calls from Python.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <stdlib.h>

#include "client/tests/sim_process.hpp"
#include "core/schema/records.hpp"
#include "sdk/manager/manager.hpp"

namespace {

namespace sdk = kivo::sdk;
using kivo::core::schema::JointCommand;

// Members are destroyed in reverse order: device handle, manager, then the simulator process. Keep
// this order so that the process outlives everything that talks to it.
struct Rig {
  Rig() : sim({"--fixture", KIVO_TYPED_FIXTURE, "--kind", "example"}) {
    // Parameter files and logs go to a folder of their own.
    char home[] = "/tmp/kivo-bench-typed-XXXXXX";
    // mkdtemp fills in the name in place. HOME is set before the manager is created, so the
    // manager already sees the new folder; if mkdtemp fails, HOME stays as it was.
    if (::mkdtemp(home) != nullptr) ::setenv("HOME", home, 1);
    manager = sdk::SdkManager::create({});
    sdk::ConnectOptions options;
    options.enable_bridge = false;
    options.auto_time_sync_interval_ms = std::nullopt;
    auto d = manager->connect(sdk::AddressTarget{sim.address()}, "bench", options);
    // A failed connect leaves `device` empty, and each benchmark then reports itself as skipped
    // with an error.
    if (d) {
      device = std::move(*d);
    } else {
      fmt::print(stderr, "connect failed: {}\n", d.error().message());
    }
  }
  // Runs before any member is destroyed, so the simulator is still there when the devices
  // disconnect.
  ~Rig() {
    if (manager) (void)manager->disconnect_all();
  }
  kivo::client::testing::SimProcess sim;
  std::shared_ptr<sdk::SdkManager> manager;
  std::optional<sdk::Device> device;
};

// Built on the first call and shared by all benchmarks, which call it before their timed loop, so
// starting the simulator and connecting are not measured.
Rig& rig() {
  static Rig r;
  return r;
}

template <class T>
void typed_get(benchmark::State& state, const char* path) {
  auto& r = rig();
  if (!r.device) return state.SkipWithError("no device");
  for (auto _ : state) {
    auto v = r.device->get<T>(path);
    if (!v) return state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
}

template <class T>
void typed_set(benchmark::State& state, const char* path, T value) {
  auto& r = rig();
  if (!r.device) return state.SkipWithError("no device");
  for (auto _ : state) {
    auto v = r.device->set<T>(path, value);
    if (!v) return state.SkipWithError(v.error().message().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Real time is used because the calling thread spends much of a round trip waiting, which CPU
  // time would not show.
  benchmark::RegisterBenchmark("BM_TypedGet/u32", typed_get<std::uint32_t>, "values.u32")
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_TypedSet/u32", typed_set<std::uint32_t>, "values.u32", 7U)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_TypedGet/JointCommand", typed_get<JointCommand>, "cmd")
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_TypedSet/JointCommand", typed_set<JointCommand>, "cmd",
                               JointCommand{0.5F, -1.25F, 2.0F})
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
