// Second hand: 20-entry realtime frames per second through the joint_states
// handler (decode, map, encode, one shared output frame), for 1 and 16
// receivers, beside the example device's handler on the same frames and
// channels; and allocations per frame.
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/runtime.hpp"
#include "bench/alloc_count.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"
#include "sdk/families/example/example.hpp"
#include "sdk/families/hand2/handlers.hpp"
#include "sdk/hub/runner.hpp"

namespace {

namespace hub = kivo::sdk::hub;
namespace s = kivo::core::schema;
using kivo::bench::g_allocs;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 8;  // below the handler's output channel of 16
constexpr int kRounds = 20000;
constexpr auto kWait = std::chrono::seconds(10);

hub::HubFrame realtime_frame() {
  s::RealtimeStreamFrame f{{1, 1000, "hand2"}, 20, {}};
  for (std::uint8_t k = 0; k < 20; ++k) {
    const float x = 0.01F * static_cast<float>(k);
    f.joints.push_back({k, 0x81, x, -x, 2 * x, 3 * x, 24.0F, 40.0F, 0});
  }
  return hub::HubFrame(kivo::core::payload::postcard_encode(f));
}

struct Figures {
  double frames_per_s = 0;
  double allocs_per_frame = 0;
  bool lost = false;
};

// Bursts of frames into the handler's input, each read by every receiver.
Figures run(hub::HandlerFactory factory, int receivers) {
  auto rt = kivo::base::Runtime::multi_thread("bench-hand2", 1);
  auto [tx, rx] = kivo::base::broadcast::channel<hub::HubFrame>(hub::kHubChannelCapacity);
  // Wired as the hub wires it: the handler runs as the input is sent.
  auto [out_tx, out_rx] = kivo::base::broadcast::channel<hub::HubFrame>(hub::kHubChannelCapacity);
  auto runner = hub::HandlerRunner::create(std::move(*factory(nullptr, {})), std::move(out_tx),
                                           hub::HandlerRun::Inline, nullptr);
  runner->attach(0, std::move(rx));
  runner->start(*rt);
  std::vector<hub::HubReceiver> subs;
  subs.push_back(std::move(out_rx));
  for (int i = 1; i < receivers; ++i) subs.push_back(subs.front().resubscribe());
  const auto frame = realtime_frame();

  Figures f;
  const auto allocs = g_allocs.load();
  const auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kBurst; ++i) (void)tx.send(frame);
    for (auto& sub : subs) {
      for (int i = 0; i < kBurst; ++i) f.lost |= !sub.recv_blocking(kWait);
    }
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  const double frames = static_cast<double>(kRounds) * kBurst;
  f.frames_per_s = frames / took.count();
  f.allocs_per_frame = static_cast<double>(g_allocs.load() - allocs) / frames;
  runner->stop();
  return f;
}

// The input decode alone: what each handler pays before it maps.
double decode_allocs_per_frame() {
  const auto frame = realtime_frame();
  constexpr int kFrames = 10000;
  const auto allocs = g_allocs.load();
  for (int i = 0; i < kFrames; ++i) {
    (void)kivo::core::payload::postcard_decode<s::RealtimeStreamFrame>(frame);
  }
  return static_cast<double>(g_allocs.load() - allocs) / kFrames;
}

}  // namespace

int main() {
  std::printf("20-entry realtime frames (%zu bytes), bursts of %d, %d rounds\n",
              realtime_frame().size(), kBurst, kRounds);
  std::printf("%-34s %12s %10s %14s\n", "handler", "frames/s", "ratio", "allocs/frame");
  const auto base = run(&kivo::sdk::families::example::spawn, 1);
  std::printf("%-34s %12.0f %10s %14.2f%s\n", "example (baseline), 1 receiver", base.frames_per_s,
              "1.00", base.allocs_per_frame, base.lost ? "  (frames lost)" : "");
  for (int receivers : {1, 16}) {
    const auto f = run(&kivo::sdk::families::hand2::handlers::spawn_joint_states, receivers);
    char label[40];
    std::snprintf(label, sizeof label, "joint_states, %d receiver(s)", receivers);
    std::printf("%-34s %12.0f %10.2f %14.2f%s\n", label, f.frames_per_s,
                f.frames_per_s / base.frames_per_s, f.allocs_per_frame,
                f.lost ? "  (frames lost)" : "");
  }
  std::printf("input decode alone: %.2f allocs/frame\n", decode_allocs_per_frame());
  return 0;
}
