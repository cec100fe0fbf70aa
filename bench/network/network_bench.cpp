// The network backend against the simulated network device over loopback,
// each figure beside the bare session doing the same work in the same run:
// proxy GET round trips, a network GET beside a device-link GET, stream
// samples to 1 and 4 receivers, and the connect. Runs itself in a network namespace of its own when it may
// (the connect needs port 7447); prints a table.
//
//   build/bench/network/bench_network [round_trips [samples]]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/runtime.hpp"
#include "client/manager/device_manager.hpp"
#include "client/zenoh/backend.hpp"
#include "zenoh/session.hpp"
#include "zenoh/tests/child.hpp"
#include "bench/hot/responder.hpp"
#include "client/tests/sim_process.hpp"

namespace {

using namespace kivo;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 3;
constexpr const char* kNetnsEnv = "KIVO_BENCH_NETNS";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The simulated network device: `KIVO_ZDEV` when set (to run a build of
/// another revision against its own zdev), else the one built beside this.
std::string zdev_path() {
  const char* env = std::getenv("KIVO_ZDEV");
  return env != nullptr ? env : ZDEV_PATH;
}

/// zdev with a summary, a value and (in the namespace) a router on 7447.
struct Device {
  explicit Device(bool on_7447)
      : child({zdev_path(), "--key", "BENCH_1", "--mode", "router", "--listen",
               on_7447 ? R"(["udp/127.0.0.1:7447","tcp/127.0.0.1:0"])" : R"(["tcp/127.0.0.1:0"])"}) {
    auto ready = child.line();
    if (!ready || !ready->starts_with("ready ")) return;
    locator = ready->substr(ready->rfind(' ') + 1);
    const std::string summary =
        R"({"serial_number":"BENCH.1","resources":[{"path":"rate","can_get":true},{"path":"imu","can_sub":true}]})";
    ok = child.command("cap - json " + summary) == "ok" &&
         child.command("cap kind=summary json " + summary) == "ok" &&
         child.command("res rate 2a") == "ok";
  }
  kz::test::Child child;
  std::string locator;
  bool ok = false;
};

client::SessionHandle client_to(const std::string& locator) {
  kz::Config config;
  (void)config.insert_json5("mode", "\"client\"");
  (void)config.insert_json5("connect/endpoints", "[\"" + locator + "\"]");
  (void)config.insert_json5("scouting/multicast/enabled", "false");
  auto opened = kz::Session::open_blocking(std::move(config));
  if (!opened) std::abort();
  return *opened;
}

std::shared_ptr<client::ZenohBackend> backend_on(client::SessionHandle session) {
  return std::make_shared<client::ZenohBackend>(client::ZenohBackend::Parts{
      client::share_runtime(base::Runtime::multi_thread("bench-net", 2)), "BENCH_1",
      std::move(session), std::make_shared<client::NetworkClock>(client::system_clock()), false});
}

/// GET round trips per second: the bare query, then the backend's.
std::pair<double, double> get_rates(const std::string& locator, int round_trips) {
  auto session = client_to(locator);
  auto start = Clock::now();
  for (int i = 0; i < round_trips; ++i) {
    auto replies = session->get("kivo/BENCH_1/rate");
    if (!replies || !replies->receiver().recv_blocking()) std::abort();
  }
  const double bare = round_trips / seconds_since(start);
  auto backend = backend_on(session);
  start = Clock::now();
  for (int i = 0; i < round_trips; ++i) {
    if (!backend->get_blocking("rate")) std::abort();
  }
  return {bare, round_trips / seconds_since(start)};
}

/// Median microseconds of one GET by `get`, over `n` after a warm-up.
template <class Get>
double median_us(int n, Get&& get) {
  for (int i = 0; i < n / 10 + 10; ++i) {
    if (!get()) std::abort();
  }
  std::vector<double> us(static_cast<std::size_t>(n));
  for (auto& u : us) {
    const auto t0 = Clock::now();
    if (!get()) std::abort();
    u = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  return median(std::move(us));
}

/// A device-link GET by path of a device the device manager connected at
/// `address`: median microseconds.
double link_get_us(const std::string& address, int n) {
  client::DiscoveredDevice target;
  target.address = address;
  target.transport_type = client::TransportType::Udp;
  client::DeviceManager devices;
  auto entry = devices.connect_protocol("link", "", target);
  if (!entry) {
    fmt::print(stderr, "device-link connect: {}\n", entry.error().message());
    std::abort();
  }
  std::string path;
  for (const auto& r : client::DeviceManager::resource_list(**entry)) {
    if ((r.access & client::access::kGet) != 0) {
      path = r.path;
      break;
    }
  }
  const double us = median_us(n, [&] { return bool(client::DeviceManager::get_raw(**entry, path)); });
  (void)devices.disconnect("link");
  return us;
}

/// Samples per second reaching every receiver (from the first put to the
/// last receipt), the share of the samples delivered, and whether the
/// receivers shared one buffer per sample.
struct StreamRate {
  double rate = 0;
  double delivered = 0;
  bool shared = true;
};

StreamRate stream_rate(Device& dev, const std::string& locator, int receivers, int samples,
                       bool bare) {
  using namespace std::chrono_literals;
  auto session = client_to(locator);
  std::shared_ptr<client::ZenohBackend> backend;
  std::optional<kz::Subscriber> sub;
  std::vector<client::stream::StreamReceiver> rx;
  if (bare) {
    sub.emplace(*session->declare_subscriber("kivo/BENCH_1/imu"));
  } else {
    backend = backend_on(session);
    for (int i = 0; i < receivers; ++i) {
      rx.push_back(std::move(backend->subscribe_path("imu")->second));
    }
  }
  auto next = [&](std::size_t i, std::chrono::milliseconds wait) -> std::optional<base::Bytes> {
    if (bare) {
      auto s = sub->receiver().recv_blocking(wait);
      if (!s) return std::nullopt;
      return s->payload;
    }
    auto item = rx[i].recv_blocking(wait);
    if (!item) return std::nullopt;
    return std::move(*item);
  };
  // Let the subscription reach the device before timing, then drain.
  for (int warm = 0; !next(0, 10ms); ++warm) {
    (void)dev.child.command("pub imu 00");
    if (warm > 2000) std::abort();
  }
  for (std::size_t i = 0; i < (bare ? 1 : rx.size()); ++i) {
    while (next(i, 100ms)) {
    }
  }
  StreamRate out;
  std::atomic<int> got{0};
  Clock::time_point last;
  const auto start = Clock::now();
  std::thread reader([&] {
    while (got.load() < samples) {
      auto first = next(0, 500ms);
      if (!first) break;
      for (std::size_t i = 1; i < rx.size(); ++i) {
        auto other = next(i, 500ms);
        out.shared = out.shared && other && other->shares_buffer_with(*first);
      }
      got.fetch_add(1);
      last = Clock::now();
    }
  });
  (void)dev.child.command(fmt::format("pub imu {} {}", std::string(128, 'a'), samples));
  reader.join();
  out.rate = got.load() / std::chrono::duration<double>(last - start).count();
  out.delivered = static_cast<double>(got.load()) / samples;
  return out;
}

/// A whole network connect by router address, and a bare session open to
/// the same device.
std::pair<double, double> connect_ms(const std::string& locator) {
  auto start = Clock::now();
  auto bare = client_to(locator);
  const double bare_ms = seconds_since(start) * 1000;
  bare->close_blocking();
  client::DeviceManager devices;
  client::NetworkConnectSettings network;
  network.mode = client::session::SessionMode::Router;
  start = Clock::now();
  auto entry = devices.connect_zenoh("bench", "BENCH.1", "127.0.0.1:7447", network);
  const double ms = seconds_since(start) * 1000;
  if (!entry) {
    fmt::print(stderr, "connect: {}\n", entry.error().message());
    std::abort();
  }
  (void)devices.disconnect("bench");
  return {bare_ms, ms};
}

/// Runs this program again in a network namespace of its own; false when
/// namespaces are not allowed.
bool rerun_in_netns(int argc, char** argv) {
  if (std::getenv(kNetnsEnv) != nullptr) return false;
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) return false;
  std::array<char, 4096> self{};
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return false;
  std::string cmd = fmt::format("unshare -rn sh -c 'ip link set lo up && {}=1 exec \"$0\" \"$@\"' '{}'",
                                kNetnsEnv, self.data());
  for (int i = 1; i < argc; ++i) cmd += fmt::format(" '{}'", argv[i]);
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (rerun_in_netns(argc, argv)) return 0;
  const bool in_netns = std::getenv(kNetnsEnv) != nullptr;
  const int round_trips = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 20000;
  Device dev(in_netns);
  if (!dev.ok) {
    fmt::print(stderr, "zdev did not start\n");
    return 1;
  }

  std::vector<double> bare_get, backend_get;
  for (int i = 0; i < kRuns; ++i) {
    auto [bare, backend] = get_rates(dev.locator, round_trips);
    bare_get.push_back(bare);
    backend_get.push_back(backend);
  }
  fmt::print("proxy GET against zdev, median of {} runs of {} round trips\n", kRuns, round_trips);
  const double base = median(bare_get);
  fmt::print("  {:<44} {:>9.0f} /s\n", "bare session query (baseline)", base);
  fmt::print("  {:<44} {:>9.0f} /s  {:>5.2f}x baseline\n", "ZenohBackend::get_blocking",
             median(backend_get), median(backend_get) / base);

  {
    // A GET through the network backend beside a device-link GET by path,
    // each device simulated in a process of its own (the network one by
    // zdev, the link one by the simulated glove), and beside a link GET of
    // the in-process responder of bench/hot.
    client::testing::SimProcess glove({"--kind", "glove"});
    kivo::bench::LinkResponder responder;
    if (!glove.ok()) {
      fmt::print(stderr, "simulated glove did not start\n");
      return 1;
    }
    std::vector<double> net, sim, fast;
    for (int i = 0; i < kRuns; ++i) {
      auto session = client_to(dev.locator);
      auto backend = backend_on(session);
      net.push_back(median_us(round_trips, [&] { return bool(backend->get_blocking("rate")); }));
      sim.push_back(link_get_us(glove.address(), round_trips));
      fast.push_back(link_get_us(responder.address(), round_trips));
    }
    fmt::print("one GET, median of {} runs of {}: network against the device link\n", kRuns,
               round_trips);
    fmt::print("  {:<44} {:>9.1f} us\n", "device-link GET, simulated glove (baseline)", median(sim));
    fmt::print("  {:<44} {:>9.1f} us  {:>5.2f}x baseline (goal within 2x)\n",
               "network GET, ZenohBackend::get_blocking", median(net), median(net) / median(sim));
    fmt::print("  {:<44} {:>9.1f} us  {:>5.2f}x of the network GET\n",
               "device-link GET, in-process C++ responder", median(fast), median(fast) / median(net));
  }

  fmt::print("stream samples of 64 bytes, {} put by zdev, median of {} runs\n", samples, kRuns);
  std::vector<double> bare_rates, bare_delivered;
  for (int i = 0; i < kRuns; ++i) {
    auto r = stream_rate(dev, dev.locator, 1, samples, true);
    bare_rates.push_back(r.rate);
    bare_delivered.push_back(r.delivered);
  }
  const double stream_base = median(bare_rates);
  fmt::print("  {:<44} {:>9.0f} /s               {:>4.0f}% delivered\n",
             "bare subscriber (baseline)", stream_base, median(bare_delivered) * 100);
  for (int receivers : {1, 4}) {
    std::vector<double> rates, delivered;
    bool shared = true;
    for (int i = 0; i < kRuns; ++i) {
      auto r = stream_rate(dev, dev.locator, receivers, samples, false);
      rates.push_back(r.rate);
      delivered.push_back(r.delivered);
      shared = shared && r.shared;
    }
    fmt::print("  {:<44} {:>9.0f} /s  {:>5.2f}x baseline {:>4.0f}% delivered{}\n",
               fmt::format("backend stream, {} receiver{}", receivers, receivers > 1 ? "s" : ""),
               median(rates), median(rates) / stream_base, median(delivered) * 100,
               receivers > 1 ? (shared ? ", one shared copy per sample" : ", COPIED per receiver")
                             : "");
  }

  if (!in_netns) {
    fmt::print("connect: skipped (needs a network namespace for port 7447)\n");
    return 0;
  }
  std::vector<double> bare_open, connect;
  for (int i = 0; i < kRuns; ++i) {
    auto [b, c] = connect_ms(dev.locator);
    bare_open.push_back(b);
    connect.push_back(c);
  }
  fmt::print("connect by router address 127.0.0.1:7447, median of {} runs\n", kRuns);
  fmt::print("  {:<44} {:>9.2f} ms\n", "bare session open (baseline)", median(bare_open));
  fmt::print("  {:<44} {:>9.2f} ms  {:>5.2f}x baseline\n", "DeviceManager::connect_zenoh",
             median(connect), median(connect) / median(bare_open));
  return 0;
}
