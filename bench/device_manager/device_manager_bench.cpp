// Device manager costs. GET by path on a 1000-resource catalogue (linear
// lookup) against the device's own GET by ids, both over loopback UDP to the
// simulated device, plus the lookup alone; stream items per second through
// subscribe_raw to 1 and 4 receivers, with heap allocations per item
// (counted by a global operator new): sharing one buffer among receivers
// keeps that figure the same for 4 receivers as for 1.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/runtime.hpp"
#include "client/device/device.hpp"
#include "client/manager/device_manager.hpp"
#include "client/tests/sim_process.hpp"

#include "bench/alloc_count.hpp"

using kivo::bench::g_allocs;

namespace {

namespace client = kivo::client;
namespace base = kivo::base;
// Resource ids start at 1, so this count is also the id of the last resource, which
// BM_ClientDeviceGet relies on.
constexpr int kResources = 1000;

/// A fixture of one node with `kResources` u8 resources "r0" ... "r999",
/// declared as node-type entries of 50 resources that the catalogue merges
/// (a page must fit one frame).
std::string write_fixture() {
  // The 5 passed to mkstemps is the length of ".json", which has to stay behind the X characters
  // it replaces.
  char path[] = "/tmp/kivo-bench-manager-XXXXXX.json";
  int fd = ::mkstemps(path, 5);
  if (fd < 0) return {};
  ::close(fd);
  std::string types;
  for (int i = 0; i < kResources; ++i) {
    // Every fiftieth resource opens a new entry and, except at 0, first closes the one before: i =
    // 50 writes "]}," and then the next opening. This makes 20 entries, all with type_id 1; the
    // last is closed after the loop.
    if (i % 50 == 0) types += fmt::format(R"({}{{"type_id": 1, "resources": [)", i ? "]}," : "");
    // For i = 999 this gives id 1000, path "r999" and value 199. The remainder by 200 keeps each
    // value within a u8. A comma precedes all but the first resource of an entry.
    types += fmt::format(R"({}{{"resource_id": {}, "path": "r{}", "access": "get,set",
                             "schema_id": 1, "value": {}}})",
                         i % 50 ? "," : "", i + 1, i, i % 200);
  }
  types += "]}";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // simulator is given its path. Doubled braces are fmt's escape for literal ones; braces inside
  // `types` need none, as arguments are not parsed.
  std::ofstream(path) << fmt::format(
      R"({{"device": {{"kind": "example", "serial": "BENCH-1", "firmware": [1, 0, 0]}},
          "node_types": [{}],
          "nodes": [{{"node_id": 1, "type_id": 1, "path": ""}}]}})",
      types);
  return path;
}

// An empty interval leaves no periodic time sync, whose traffic would disturb the timings.
client::ConnectOptions quiet() {
  client::ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  return o;
}

// Opens two links to one simulated device, through the manager and directly. Member order matters:
// the fixture must exist before the simulator starts, and the simulator must outlive the manager,
// entry and device, which are destroyed before it.
struct LinkRig {
  LinkRig()
      : fixture(write_fixture()),
        sim({"--fixture", fixture, "--set", R"({"cmd":"caps","page_size":1})"}) {
    auto e = manager.connect_protocol("bench", "", target(), quiet());
    if (e) {
      entry = *e;
    } else {
      // The entry stays null after a failed connect, and the benchmarks that need it check for
      // that and skip with an error.
      fmt::print(stderr, "connect failed: {}\n", e.error().message());
    }
    auto d = client::ClientDevice::connect_udp(sim.address(), std::nullopt, quiet());
    if (d) device = std::move(*d);
  }
  ~LinkRig() {
    (void)manager.disconnect("bench");
    // The destructor's body runs before any member is destroyed, so both sessions are closed while
    // the simulator is still there.
    if (device) (void)device->close_session();
    std::remove(fixture.c_str());
  }
  client::DiscoveredDevice target() const {
    return {sim.address(), std::nullopt, std::nullopt, client::TransportType::Udp,
            kivo::core::frame::DeviceKind::Unknown};
  }
  std::string fixture;
  client::testing::SimProcess sim;
  client::DeviceManager manager;
  std::shared_ptr<client::DeviceEntry> entry;
  std::unique_ptr<client::ClientDevice> device;
};

// Started on first use and shared, so the benchmarks on the link pay for the process and the
// connections once, outside their timed loops.
LinkRig& rig() {
  static LinkRig r;
  return r;
}

const std::string kLastPath = fmt::format("r{}", kResources - 1);

void BM_GetByPathLast(benchmark::State& state) {
  auto& r = rig();
  if (!r.entry) return state.SkipWithError("no device");
  for (auto _ : state) {
    auto v = client::DeviceManager::get_raw(*r.entry, kLastPath);
    if (!v) return state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GetByPathLast)->UseRealTime();

void BM_ClientDeviceGet(benchmark::State& state) {
  auto& r = rig();
  if (!r.device) return state.SkipWithError("no device");
  for (auto _ : state) {
    // Id 1000 on node 1 is the resource at kLastPath, so both GET benchmarks fetch the same value
    // and differ only in how they reach it.
    auto v = r.device->get_raw(kResources, 1);
    if (!v) return state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ClientDeviceGet)->UseRealTime();

/// The lookup alone, first and last of the catalogue.
void BM_FindResource(benchmark::State& state) {
  auto& r = rig();
  if (!r.entry) return state.SkipWithError("no device");
  // Argument 0 picks "r0", the best case of a linear search, and argument 1 picks "r999", the
  // worst.
  const std::string path = state.range(0) ? kLastPath : "r0";
  for (auto _ : state) benchmark::DoNotOptimize(r.entry->find_resource(path));
}
BENCHMARK(BM_FindResource)->Arg(0)->Arg(1);

/// A device library device whose stream is fed by the benchmark itself.
class FeedBackend final : public client::DeviceBackend {
 public:
  client::BackendKind kind() const override { return client::BackendKind::Native; }
  client::Result<std::vector<std::uint8_t>> get(const client::ResourceRef&) override {
    return {};
  }
  client::Result<void> set(const client::ResourceRef&, std::span<const std::uint8_t>) override {
    return {};
  }
  client::Result<client::stream::DeviceStream> subscribe(const client::ResourceRef&) override {
    // Every subscription takes its own receiver from the one feed, so a single send reaches all
    // streams.
    return client::stream::DeviceStream(feed.subscribe(), cancel, 1);
  }
  client::Result<void> publish(std::string_view, std::span<const std::uint8_t>) override {
    return {};
  }
  client::Result<void> disconnect() override { return {}; }
  bool is_connected() const override { return true; }

  // Only the sending half of the channel is kept; receivers are made on demand in subscribe().
  base::broadcast::Sender<base::Bytes> feed =
      base::broadcast::channel<base::Bytes>(client::stream::kStreamChannelCapacity).first;
  client::stream::CancelSender cancel = base::mpsc::channel<std::uint16_t>(64).first;
};

void BM_SubscribeRawItems(benchmark::State& state) {
  auto backend = std::make_shared<FeedBackend>();
  client::Capability cap;
  // The name has to match the path given to subscribe_raw below.
  cap.add_resource(client::CapabilityEntry{"values", nullptr, 1, 1, 17, false, 0, 0, 0x04});
  client::DeviceEntry entry(
      "bench", "BENCH-2",
      client::DiscoveredDevice{"lib:1", "BENCH-2", std::nullopt, client::TransportType::CppNative,
                               kivo::core::frame::DeviceKind::Unknown},
      backend, std::move(cap));
  // Declared after the entry, so the streams are destroyed before the entry they were opened from.
  std::vector<client::stream::DeviceStream> streams;
  for (int i = 0; i < state.range(0); ++i) {
    auto s = client::DeviceManager::subscribe_raw(entry, "values");
    if (!s) return state.SkipWithError(s.error().message().c_str());
    streams.push_back(std::move(*s));
  }
  const std::vector<std::uint8_t> payload(64, 0x5A);
  // Read after the subscriptions and the payload are set up, so only allocations made while items
  // flow are counted.
  const auto before = g_allocs.load();
  for (auto _ : state) {
    (void)backend->feed.send(base::Bytes::copy_from(payload));
    // The send comes first on the same thread, so nothing has to wait. Each receiver is read once
    // per item, which keeps the bounded channel from filling.
    for (auto& s : streams) benchmark::DoNotOptimize(s.try_recv());
  }
  // Divides by items sent, not by deliveries: with 4 receivers one iteration is still one item, so
  // a copy per receiver would show up as a higher figure.
  state.counters["allocs/item"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                     static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubscribeRawItems)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
