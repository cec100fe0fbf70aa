// Firmware transfer to the simulated device over loopback UDP and a pty:
// chunks per second with one SET in flight (1 MiB image, 1400-byte chunks),
// beside the same number of 2-byte SETs through the same path in the same
// run, and their ratio. The transfer holds the image and one 8-byte
// duration per chunk, nothing else per chunk.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "core/payload/codec.hpp"
#include "sdk/executor_registry/executors/upgrade/base.hpp"
#include "sdk/executor_registry/tests/upgrade_sim.hpp"
#include "sdk/manager/client_port.hpp"
#include "sdk/manager/manager.hpp"

namespace {

namespace up = kivo::sdk::executor_registry::executors::upgrade;
namespace sdk = kivo::sdk;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kImage = 1 << 20;

// Fills the manager's native port with nothing: a scan succeeds with an empty list and a connect
// fails, leaving the simulated discovery to supply the device.
class NoNative final : public sdk::manager::NativeHands {
 public:
  sdk::SdkResult<std::vector<sdk::DiscoveredDevice>> scan() override {
    return std::vector<sdk::DiscoveredDevice>{};
  }
  sdk::SdkResult<sdk::Device> connect(sdk::SdkManager&, const sdk::NativeTarget&, std::string_view,
                                      const sdk::ConnectOptions&) override {
    return std::unexpected(sdk::SdkError::Unsupported{"no native hands here"});
  }
};

// Payload of the small SETs. The caller encodes it once before its loop, so encoding is not part
// of their time.
std::vector<std::uint8_t> cancel_request() {
  kivo::core::schema::UpgradeControlRequest r;
  r.action = kivo::core::schema::UpgradeAction::Cancel;
  return kivo::core::payload::postcard_encode(r);
}

// Connects to one simulated device, then in each iteration times a row of small SETs and a full
// image transfer over that connection. Both use the same count, so their times compare directly.
void transfer(benchmark::State& state, up::testing::Link link) {
  // The SDK's files go to a home of their own.
  char home[] = "/tmp/kivo-bench-home-XXXXXX";
  // mkdtemp writes the final name into the array itself, which is why it is a writable buffer and
  // not a pointer to a literal.
  if (::mkdtemp(home) == nullptr) {
    state.SkipWithError("no temporary home");
    return;
  }
  ::setenv("HOME", home, 1);
  // Declared ahead of the simulator and the manager, so it is destroyed after them and the
  // directory outlives both. It also cleans up on the early returns.
  struct Remove {
    const char* dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove_home{home};
  std::vector<std::string> args{"--kind", "glove", "--set", R"({"cmd":"streams","on":false})",
                                "--set", R"({"cmd":"upgrade","end":"complete","process_ms":1})"};
  // The same link goes to SimDiscovery below; the simulator and the discovery have to agree on it.
  if (link == up::testing::Link::Pty) args.push_back("--pty");
  up::testing::Sim sim(args);
  auto devices = std::make_shared<kivo::client::DeviceManager>();
  auto manager = sdk::SdkManager::create(sdk::manager::ManagerPorts{
      std::make_shared<sdk::manager::DeviceManagerPort>(devices),
      std::make_shared<up::testing::SimDiscovery>(sim, link), std::make_shared<NoNative>(),
      sdk::manager::no_network(), nullptr, std::make_shared<up::testing::NoDeviceLog>()});
  sdk::ConnectOptions options;
  options.enable_bridge = false;
  options.auto_time_sync_interval_ms = std::nullopt;
  auto device = manager->connect(sdk::SnTarget{"KG1K-SIM-0001"}, "bench", options);
  if (!device) {
    state.SkipWithError(device.error().message().c_str());
    return;
  }
  auto rt = kivo::base::Runtime::multi_thread("bench-upgrade", 2);
  std::vector<std::uint8_t> image(kImage);
  // The bytes repeat every 256 (0, 31, 62 and so on), and 1400 is no multiple of that, so
  // neighbouring chunks differ: the second starts with 136.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31);
  up::UpgradeBase base(*device, manager, up::UpgradeTimings{});
  // Rounded up to count a short last chunk: 1048576 bytes in chunks of 1400 make 749, the last one
  // holding 1376.
  const std::size_t chunks = (kImage + base.chunk_size - 1) / base.chunk_size;
  const auto cancel = cancel_request();

  double small_s = 0;
  double chunk_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < chunks; ++i) {
      // block_on returns before the next SET starts, which keeps one in flight. The first test
      // catches an error, the second a SET that completed with false.
      auto sent = rt->block_on(base.set_raw("upgrade_control", cancel));
      if (!sent || !*sent) state.SkipWithError("small SET failed");
    }
    const auto t1 = Clock::now();
    auto sent = rt->block_on(base.transfer(image));
    const auto t2 = Clock::now();
    if (!sent || !*sent) state.SkipWithError("transfer failed");
    small_s += std::chrono::duration<double>(t1 - t0).count();
    chunk_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(chunks * state.iterations());
  state.counters["small_sets_per_s"] = n / small_s;
  state.counters["chunks_per_s"] = n / chunk_s;
  // Both rates share n, so this equals chunks_per_s over small_sets_per_s: 0.08 s of SETs against
  // 0.10 s of chunks gives 0.8.
  state.counters["ratio"] = small_s / chunk_s;
  state.counters["KiB_per_s"] = static_cast<double>(kImage) * static_cast<double>(state.iterations()) /
                                1024.0 / chunk_s;
  (void)manager->disconnect_all();
  rt->shutdown();
}

}  // namespace

BENCHMARK_CAPTURE(transfer, udp, up::testing::Link::Udp)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
// Repeats the whole setup with a home, simulator and connection of its own, so nothing carries
// over from the UDP case but the process.
BENCHMARK_CAPTURE(transfer, pty, up::testing::Link::Pty)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
