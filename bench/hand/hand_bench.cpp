// The first hand's backend on the stand-in's simulated bus. Each figure stands
// beside a baseline measured in the same run, with their ratio:
// - joint commands through the device's publisher (a realtime controller
//   attached, as a 1 kHz control loop runs) against the bare decode of the same
//   bytes, and the allocations of a command beyond those of its decode;
// - joint/states pacing: the frames of the 20 ms after a 50 ms stall of the
//   position reads against those of 20 ms of steady streaming (a burst of
//   stale frames would give far more);
// - the state thread's CPU share against that of a bare 1 kHz sleep loop.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <unistd.h>

#include "bench/alloc_count.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"
#include "native/devlib/sim/control.hpp"
#include "sdk/families/hand/composite.hpp"
#include "sdk/manager/manager.hpp"

namespace {

namespace sdk = kivo::sdk;
namespace sim = kivohandcpp::sim;
using kivo::core::schema::HandJointCommand;
using kivo::core::schema::HandJointStates;
using kivo::sdk::families::hand::KivoHandComposite;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Rig {
  Rig() {
    // Parameter files and logs go to a folder of their own.
    char home[] = "/tmp/kivo-bench-hand-XXXXXX";
    if (::mkdtemp(home) != nullptr) ::setenv("HOME", home, 1);
    auto& bus = sim::Bus::instance();
    bus.reset();
    hand.emplace(bus.add_hand({.usb_serial = "BENCH", .compatibility_mode = false}));
    manager = sdk::SdkManager::create({});
    auto d = manager->connect(sdk::NativeTarget{"BENCH", false}, "bench");
    if (!d) {
      fmt::print(stderr, "connect failed: {}\n", d.error().message());
      std::abort();
    }
    device = std::move(*d);
    backend = sdk::Device::handler_as<KivoHandComposite>(*device->client());
  }
  ~Rig() {
    backend.reset();
    if (manager) (void)manager->disconnect_all();
  }
  std::optional<sim::SimHand> hand;
  std::shared_ptr<sdk::SdkManager> manager;
  std::optional<sdk::Device> device;
  std::shared_ptr<KivoHandComposite> backend;
};

Rig& rig() {
  static Rig r;
  return r;
}

std::vector<std::uint8_t> command_bytes() {
  HandJointCommand command;
  for (int i = 0; i < 20; ++i) command.position.push_back(0.01 * i);
  return kivo::core::payload::postcard_encode(command);
}

void BM_JointCommandAgainstDecode(benchmark::State& state) {
  auto& r = rig();
  auto controller = r.backend->create_realtime_controller(true, 100.0).value();
  auto publisher = sdk::Device::open_raw_publisher(*r.device->client(), "joint_command").value();
  const auto bytes = command_bytes();
  Clock::duration publish{}, decode{};
  std::int64_t publish_allocs = 0, decode_allocs = 0;
  for (auto _ : state) {
    auto a0 = kivo::bench::g_allocs.load();
    const auto t0 = Clock::now();
    if (!publisher->publish(bytes)) state.SkipWithError("publish failed");
    const auto t1 = Clock::now();
    auto a1 = kivo::bench::g_allocs.load();
    benchmark::DoNotOptimize(kivo::core::payload::postcard_decode<HandJointCommand>(bytes));
    decode += Clock::now() - t1;
    publish += t1 - t0;
    publish_allocs += a1 - a0;
    decode_allocs += kivo::bench::g_allocs.load() - a1;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["commands_per_s"] = n / seconds(publish);
  state.counters["publish_ns"] = seconds(publish) / n * 1e9;
  state.counters["decode_ns"] = seconds(decode) / n * 1e9;
  state.counters["ratio"] = seconds(publish) / seconds(decode);
  state.counters["allocs_beyond_decode"] =
      static_cast<double>(publish_allocs - decode_allocs) / n;
  r.backend->release_realtime_controller(std::move(controller));
}
BENCHMARK(BM_JointCommandAgainstDecode)->UseRealTime();

/// Frames whose timestamps fall in [from, from + span) microseconds.
int frames_in(const std::vector<std::uint64_t>& stamps, std::uint64_t from, std::uint64_t span) {
  int n = 0;
  for (auto t : stamps) n += (t >= from && t < from + span) ? 1 : 0;
  return n;
}

void BM_JointStatesPacingAfterAStall(benchmark::State& state) {
  // A compatibility-mode hand reads through its handler, so a transport error
  // stalls the position reads.
  auto& bus = sim::Bus::instance();
  auto hand = bus.add_hand({.usb_serial = "STALL", .compatibility_mode = true});
  auto manager = sdk::SdkManager::create({});
  auto device = manager->connect(sdk::NativeTarget{"STALL", false}, "stall").value();
  auto backend = sdk::Device::handler_as<KivoHandComposite>(*device.client());
  int steady = 0, after = 0;
  for (auto _ : state) {
    auto rx = backend->composite_subscribe("joint/states").value().second;
    std::vector<std::uint64_t> stamps;
    auto take_for = [&](Clock::duration span) {
      const auto end = Clock::now() + span;
      while (Clock::now() < end) {
        auto item = rx.recv_blocking(std::chrono::milliseconds(5));
        if (!item) continue;
        auto frame = kivo::core::payload::postcard_decode<HandJointStates>(item->span());
        if (frame) stamps.push_back(frame->header.timestamp_us);
      }
    };
    take_for(100ms);
    const std::uint64_t steady_from = stamps.empty() ? 0 : stamps.back() - 20'000;
    hand.set_transport_error("stalled");
    std::this_thread::sleep_for(50ms);
    hand.set_transport_error("");
    const std::size_t before = stamps.size();
    take_for(100ms);
    const std::uint64_t resumed = stamps.size() > before ? stamps[before] : 0;
    steady = frames_in(stamps, steady_from, 20'000);
    after = frames_in(stamps, resumed, 20'000);
  }
  state.counters["frames_20ms_steady"] = steady;
  state.counters["frames_20ms_after_stall"] = after;
  state.counters["ratio"] = steady == 0 ? 0.0 : static_cast<double>(after) / steady;
  (void)manager->disconnect_all();
}
BENCHMARK(BM_JointStatesPacingAfterAStall)->Iterations(1)->UseRealTime();

/// CPU time of the thread `tid` of this process.
double thread_cpu_seconds(pid_t tid) {
  std::ifstream stat(fmt::format("/proc/self/task/{}/stat", tid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the parenthesised name: utime and stime are the 12th and 13th.
  auto rest = text.substr(text.rfind(')') + 2);
  std::istringstream in(rest);
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && in >> field; ++i) {
    if (i == 12) utime = std::stoull(field);
    if (i == 13) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// The thread of this process named `name`.
pid_t thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) return static_cast<pid_t>(std::stoi(task.path().filename().string()));
  }
  return 0;
}

void BM_StateThreadCpuAgainstSleepLoop(benchmark::State& state) {
  auto& r = rig();
  double state_share = 0, loop_share = 0;
  for (auto _ : state) {
    auto rx = r.backend->composite_subscribe("joint/states").value().second;
    std::atomic<bool> stop{false};
    std::atomic<pid_t> loop_tid{0};
    std::thread loop([&] {
      loop_tid = static_cast<pid_t>(::gettid());
      auto deadline = Clock::now();
      while (!stop) {
        deadline += 1ms;
        std::this_thread::sleep_until(deadline);
      }
    });
    while (thread_named("kivo_hand_state") == 0 || loop_tid == 0) std::this_thread::sleep_for(1ms);
    const pid_t state_tid = thread_named("kivo_hand_state");
    const double s0 = thread_cpu_seconds(state_tid), l0 = thread_cpu_seconds(loop_tid);
    const auto t0 = Clock::now();
    // Keep the receiver drained while the threads run.
    while (Clock::now() - t0 < 2s) (void)rx.recv_blocking(std::chrono::milliseconds(5));
    const double wall = seconds(Clock::now() - t0);
    state_share = (thread_cpu_seconds(state_tid) - s0) / wall;
    loop_share = (thread_cpu_seconds(loop_tid) - l0) / wall;
    stop = true;
    loop.join();
  }
  state.counters["state_thread_cpu_pct"] = state_share * 100;
  state.counters["sleep_loop_cpu_pct"] = loop_share * 100;
  state.counters["ratio"] = loop_share == 0 ? 0.0 : state_share / loop_share;
}
BENCHMARK(BM_StateThreadCpuAgainstSleepLoop)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
