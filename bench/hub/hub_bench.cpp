// Subscription hub: the reuse path of a shared stream (1 and 8 threads), and
// frames per second from a fed device stream through the pump to 1 and 16
// receivers, and through the example device's virtual pipeline.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "sdk/families/registry/registry.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"

namespace {

namespace hub = kivo::sdk::hub;
using kivo::base::Bytes;
using kivo::sdk::SdkParamStore;
using kivo::sdk::testing::FakeClient;
using kivo::sdk::testing::kSub;

constexpr auto kWait = std::chrono::seconds(10);

struct Device {
  std::shared_ptr<hub::SubscriptionHub> hub = hub::SubscriptionHub::create();
  std::shared_ptr<FakeClient> client;

  Device(std::uint8_t kind, const char* topic)
      : client(std::make_shared<FakeClient>(
            "B1", std::vector<kivo::sdk::testing::TableRow>{{topic, 0, 0, kSub, false}})) {
    client->stream_capacity = 4096;
    hub->register_client("B1", kind, std::make_shared<SdkParamStore>("B1", kind, "", kivo::sdk::ParamTable{}),
                         client);
  }
};

// One entry held open; each iteration joins it and gives the reference back.
void BM_SharedReuse(benchmark::State& state) {
  static Device* device = nullptr;
  static std::optional<hub::HubSubscription> held;
  if (state.thread_index() == 0) {
    device = new Device(0, "t");
    held.emplace(*device->hub->subscribe("B1", "t", *device->client));
  }
  for (auto _ : state) {
    auto s = device->hub->subscribe("B1", "t", *device->client);
    device->hub->release(s->ref);
  }
  if (state.thread_index() == 0) {
    device->hub->release(held->ref);
    held.reset();
    delete device;
  }
}
BENCHMARK(BM_SharedReuse)->Threads(1)->Threads(8)->UseRealTime();

// A burst of 256-byte frames fed to the device stream and read by every
// receiver; one buffer per frame whatever the receivers.
void BM_PumpFanOut(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  constexpr int kBurst = 512;
  Device device(0, "t");
  std::vector<hub::HubSubscription> subs;
  for (std::size_t i = 0; i < receivers; ++i) {
    subs.push_back(*device.hub->subscribe("B1", "t", *device.client));
  }
  const Bytes frame(std::vector<std::uint8_t>(256, 0x5A));
  std::int64_t shared = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) device.client->feed("t", frame);
    for (auto& s : subs) {
      for (int i = 0; i < kBurst; ++i) {
        auto f = s.receiver.recv_blocking(kWait);
        shared += f && f->shares_buffer_with(frame) ? 1 : 0;
      }
    }
  }
  for (auto& s : subs) device.hub->release(s.ref);
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["shared_per_frame"] =
      static_cast<double>(shared) / static_cast<double>(state.iterations() * kBurst * receivers);
}
BENCHMARK(BM_PumpFanOut)->Arg(1)->Arg(16)->UseRealTime();

// The example device's handler: one output frame per input frame.
void BM_ExamplePipeline(benchmark::State& state) {
  constexpr int kBurst = 8;  // below the handler's channel of 16
  kivo::sdk::families::install_families();
  constexpr std::uint8_t kExample =
      kivo::core::frame::kind_code(kivo::core::frame::DeviceKind::Example);
  Device device(kExample, "test_sub");
  auto sub = *device.hub->subscribe_virtual(
      "B1", "example", *hub::find_descriptor(kExample, "example"), kExample, *device.client);
  const Bytes frame(std::vector<std::uint8_t>(1000));
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) device.client->feed("test_sub", frame);
    for (int i = 0; i < kBurst; ++i) benchmark::DoNotOptimize(sub.receiver.recv_blocking(kWait));
  }
  device.hub->release(sub.ref);
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_ExamplePipeline)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
