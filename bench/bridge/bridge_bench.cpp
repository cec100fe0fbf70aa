// The device bridge over loopback: a device stream republished to a
// subscriber of another session, beside a bare publisher doing the same in
// the same run; and capability queries beside a bare queryable answering
// the same bytes. The device is an in-process stand-in whose stream the
// bench feeds, so the figures are the bridge's own cost. Prints a table.
//
//   build/bench/bridge/bench_bridge [frames]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/channel/broadcast.hpp"
#include "base/runtime.hpp"
#include "client/backend.hpp"
#include "client/manager/device_entry.hpp"
#include "client/stream/manager.hpp"
#include "client/zenoh/bridge.hpp"
#include "zenoh/session.hpp"

namespace {

using namespace kivo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kFrameBytes = 64;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

base::Bytes stamped() {
  std::vector<std::uint8_t> frame(kFrameBytes, 0);
  auto t = now_ns();
  std::memcpy(frame.data(), &t, sizeof t);
  return base::Bytes(std::move(frame));
}

double latency_us(const base::Bytes& frame) {
  std::int64_t t = 0;
  std::memcpy(&t, frame.data(), sizeof t);
  return static_cast<double>(now_ns() - t) / 1000.0;
}

/// A device whose one stream the bench feeds.
class StreamDevice final : public client::DeviceBackend {
 public:
  explicit StreamDevice(base::Runtime& rt) : rt_(rt) {
    auto [tx, rx] = base::mpsc::unbounded_channel<std::uint16_t>();
    cancel_tx_.emplace(std::move(tx));
    cancel_rx_.emplace(std::move(rx));
  }
  client::BackendKind kind() const override { return client::BackendKind::Native; }
  client::Result<std::vector<std::uint8_t>> get(const client::ResourceRef&) override {
    return std::vector<std::uint8_t>{1};
  }
  client::Result<void> set(const client::ResourceRef&, std::span<const std::uint8_t>) override {
    return {};
  }
  client::Result<client::stream::DeviceStream> subscribe(const client::ResourceRef&) override {
    return client::stream::DeviceStream(values.subscribe(), *cancel_tx_, 1);
  }
  client::Result<void> disconnect() override { return {}; }
  bool is_connected() const override { return true; }
  base::Runtime* runtime() const override { return &rt_; }

  base::broadcast::Sender<base::Bytes> values =
      base::broadcast::channel<base::Bytes>(client::stream::kStreamChannelCapacity).first;

 private:
  base::Runtime& rt_;
  std::optional<client::stream::CancelSender> cancel_tx_;
  std::optional<client::stream::CancelReceiver> cancel_rx_;
};

std::shared_ptr<kz::Session> open(std::string_view listen, std::string_view connect) {
  kz::Config cfg;
  (void)cfg.insert_json5("mode", "\"peer\"");
  (void)cfg.insert_json5("listen/endpoints", listen);
  (void)cfg.insert_json5("connect/endpoints", connect);
  (void)cfg.insert_json5("scouting/multicast/enabled", "false");
  auto s = kz::Session::open_blocking(std::move(cfg));
  if (!s) {
    fmt::print(stderr, "open failed: {}\n", s.error().message());
    std::exit(1);
  }
  return *s;
}

struct Figures {
  double fps = 0;
  std::size_t received = 0;
  double p50 = 0;
  double p99 = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

/// `send` pushes one frame; `sub` is where they arrive. Ping-pong for the
/// latency (one frame in flight), then a burst for the rate.
template <class Send>
Figures measure(Send send, kz::Subscriber& sub, std::size_t frames) {
  Figures f;
  std::vector<double> lat;
  for (std::size_t i = 0; i < frames / 4; ++i) {
    send(stamped());
    auto got = sub.receiver().recv_blocking(2000ms);
    if (got) lat.push_back(latency_us(got->payload));
  }
  f.p50 = percentile(lat, 0.50);
  f.p99 = percentile(lat, 0.99);
  // Bounded in flight, so neither side's queue overflows: a window of 64.
  auto start = Clock::now();
  std::size_t sent = 0;
  while (f.received < frames) {
    while (sent < frames && sent - f.received < 64) {
      send(stamped());
      ++sent;
    }
    auto got = sub.receiver().recv_blocking(500ms);
    if (!got) break;
    ++f.received;
  }
  f.fps =
      static_cast<double>(f.received) / std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t frames = argc > 1 ? std::stoul(argv[1]) : 20000;
  auto rt = base::Runtime::multi_thread("bench-bridge", 2);
  auto a = open(R"(["tcp/127.0.0.1:0"])", "[]");
  auto b = open("[]", fmt::format(R"(["{}"])", a->locators().at(0)));

  auto backend = std::make_shared<StreamDevice>(*rt);
  client::Capability cap;
  client::CapabilityEntry imu;
  imu.path = "imu";
  imu.access = client::access::kSubscribe;
  cap.add_resource(imu);
  client::CapabilityEntry rate;
  rate.path = "rate";
  rate.access = client::access::kGet;
  cap.add_resource(rate);
  auto entry = std::make_shared<client::DeviceEntry>("bench", "BENCH.1", client::DiscoveredDevice{},
                                                     backend, std::move(cap));
  auto bridge = client::DeviceBridge::start(*rt, a, entry);
  if (!bridge) {
    fmt::print(stderr, "bridge: {}\n", bridge.error().message());
    return 1;
  }

  // Through the bridge: device stream -> stream task -> remote subscriber.
  auto via = b->declare_subscriber("kivo/BENCH_1/imu", 1 << 16);
  // Wait for the stream task to subscribe the device.
  for (int i = 0; i < 2000 && backend->values.receiver_count() == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  auto bridged =
      measure([&](base::Bytes f) { (void)backend->values.send(std::move(f)); }, *via, frames);

  // Baseline: a bare express publisher on the same session.
  auto bare_sub = b->declare_subscriber("bench/bare", 1 << 16);
  auto publisher = a->declare_publisher("bench/bare", true);
  for (int i = 0; i < 2000 && !publisher->matching_status(); ++i) std::this_thread::sleep_for(1ms);
  auto bare =
      measure([&](base::Bytes f) { (void)publisher->put(std::move(f)); }, *bare_sub, frames);

  // Capability queries: the prepared answer beside a bare queryable.
  auto bare_q = a->declare_queryable("bench/cap");
  std::jthread answer([&] {
    while (auto q = bare_q->receiver().recv_blocking()) {
      (void)q->reply("bench/cap", base::Bytes::copy_from(std::string(900, 'j')));
    }
  });
  auto queries = [&](const std::string& selector) {
    const int n = 2000;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto replies = b->get(selector, std::nullopt, 2s);
      while (replies && replies->receiver().recv_blocking()) {
      }
    }
    return n / std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double cap_qps = queries("kivo/BENCH_1/@capability?kind=nodes&index=0");
  const double bare_qps = queries("bench/cap");

  fmt::print("{:<38} {:>12} {:>12} {:>7}\n", "figure", "bridge", "baseline", "ratio");
  auto row = [](std::string_view name, double x, double base) {
    fmt::print("{:<38} {:>12.1f} {:>12.1f} {:>7.2f}\n", name, x, base, base > 0 ? x / base : 0);
  };
  row("stream frames/s (64 B, window 64)", bridged.fps, bare.fps);
  row("latency p50 (us)", bridged.p50, bare.p50);
  row("latency p99 (us)", bridged.p99, bare.p99);
  row("capability queries/s", cap_qps, bare_qps);
  fmt::print("frames received: bridge {}/{}, baseline {}/{}\n", bridged.received, frames,
             bare.received, frames);
  bridge->stop();
  a->close_blocking();
  b->close_blocking();
  return 0;
}
