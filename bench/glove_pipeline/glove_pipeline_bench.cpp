// Glove pipeline: generated 5-channel EMF frames at the glove's 120 Hz for
// 10 s through emf_poses, hand_joint_angles, hand_skeleton and tip_poses;
// latency from the upstream send to the skeleton (p50, p99) beside the same
// frames through emf_poses alone; and the EMF solve of one frame beside the
// frame's decode.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "core/payload/codec.hpp"
#include "sdk/algorithms/emf_solver.hpp"
#include "sdk/devices/glove/hand_model.hpp"
#include "sdk/devices/glove/handlers/emf_poses.hpp"
#include "sdk/devices/glove/handlers/fk_readers.hpp"
#include "sdk/devices/glove/handlers/hand_joint_angles.hpp"
#include "sdk/devices/glove/testing/emf_dipole.hpp"
#include "sdk/devices/glove/testing/hand_fk.hpp"

namespace {

namespace hub = kivo::sdk::hub;
namespace s = kivo::core::schema;
namespace glove = kivo::sdk::devices::glove;
using Clock = std::chrono::steady_clock;

constexpr auto kPeriod = std::chrono::nanoseconds(1'000'000'000 / 120);
constexpr int kFrames = 1200;  // 10 s at 120 Hz

// Frames of a hand opening and closing, as the right glove sends them.
std::vector<hub::HubFrame> frames() {
  glove::testing::EmfDipoleGenerator gen;
  glove::testing::HandFk fk(glove::builtin_hand_model(true)->text);
  std::vector<hub::HubFrame> out;
  for (int i = 0; i < kFrames; ++i) {
    const double t = 0.5 + 0.5 * std::sin(i * 0.05);
    std::array<double, 21> theta{};
    for (std::size_t k = 5; k < 21; ++k) theta[k] = 0.2 + 0.6 * t;
    fk.set_theta(theta);
    std::vector<s::Pose> coils;
    for (const auto& p : fk.coil_frame().poses) coils.push_back(p.pose);
    out.emplace_back(glove::testing::encode_frame(
        gen.published_frame(coils, true, static_cast<std::uint32_t>(i), 0)));
  }
  return out;
}

struct Latency {
  double p50_us = 0;
  double p99_us = 0;
  int received = 0;
};

Latency percentile(std::vector<double> v, int received) {
  std::ranges::sort(v);
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], received};
}

// Sends the frames at 120 Hz into `first`'s input; the last stage's output
// is read by this thread's helper and timed per sequence number.
template <class Decode>
Latency run(bool full, const std::vector<hub::HubFrame>& input, Decode seq_of) {
  auto rt = kivo::base::Runtime::multi_thread("bench-glove", 2);
  auto store = std::make_shared<kivo::sdk::SdkParamStore>(full ? "GLV1-BENCH-FULL" : "GLV1-BENCH-EMF",
                                                          std::uint8_t{1}, std::string(),
                                                          toml::table{});
  glove::testing::EmfDipoleGenerator gen;
  hub::DependencyValues values{{"emf_calib_data", gen.calibration_bytes()},
                               {"hand_side", kivo::core::payload::postcard_encode(std::string("right"))}};
  auto [tx, rx] = kivo::base::broadcast::channel<hub::HubFrame>(hub::kHubChannelCapacity);
  auto out = *glove::handlers::emf_poses::spawn(std::move(rx), store, values, *rt);
  std::optional<hub::HubReceiver> tips;
  if (full) {
    auto angles = *glove::handlers::hand_joint_angles::spawn(std::move(out), store, values, *rt);
    tips.emplace(*glove::handlers::tip_poses::spawn(angles.resubscribe(), store, values, *rt));
    out = *glove::handlers::hand_skeleton::spawn(std::move(angles), store, values, *rt);
  }

  std::vector<Clock::time_point> sent(input.size());
  std::vector<double> latencies;
  std::mutex mutex;
  int received = 0;
  std::thread reader([&] {
    for (;;) {
      auto item = out.recv_blocking(std::chrono::seconds(2));
      if (!item) break;
      const auto now = Clock::now();
      const std::uint32_t seq = seq_of(*item);
      std::lock_guard lock(mutex);
      latencies.push_back(std::chrono::duration<double, std::micro>(now - sent[seq]).count());
      ++received;
      if (tips) (void)tips->try_recv();
    }
  });
  auto next = Clock::now();
  for (std::size_t i = 0; i < input.size(); ++i) {
    std::this_thread::sleep_until(next);
    {
      std::lock_guard lock(mutex);
      sent[i] = Clock::now();
    }
    (void)tx.send(input[i]);
    next += kPeriod;
  }
  reader.join();
  rt->shutdown();
  return percentile(latencies, received);
}

template <class F>
double ns_per_call(F&& f, int n) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

}  // namespace

int main() {
  const auto input = frames();
  const auto emf_seq = [](const hub::HubFrame& f) {
    return kivo::core::payload::postcard_decode<s::EmfPoseArray>(f)->header.seq;
  };
  const auto skeleton_seq = [](const hub::HubFrame& f) {
    return kivo::core::payload::postcard_decode<s::HandSkeleton>(f)->header.seq;
  };
  std::printf("%d EMF frames of 5 channels (%zu bytes) at 120 Hz\n", kFrames, input[0].size());
  const auto base = run(false, input, emf_seq);
  const auto full = run(true, input, skeleton_seq);
  std::printf("%-40s %10s %10s %10s %8s\n", "latency, send to output", "p50 us", "p99 us",
              "p99 ratio", "frames");
  std::printf("%-40s %10.1f %10.1f %10s %8d\n", "emf_poses alone (baseline)", base.p50_us,
              base.p99_us, "1.00", base.received);
  std::printf("%-40s %10.1f %10.1f %10.2f %8d\n", "emf_poses -> joint angles -> skeleton",
              full.p50_us, full.p99_us, full.p99_us / base.p99_us, full.received);

  // The solve alone, beside the decode of the same frame.
  std::vector<s::EmfRawData> decoded;
  for (const auto& f : input) decoded.push_back(*kivo::core::payload::postcard_decode<s::EmfRawData>(f));
  glove::testing::EmfDipoleGenerator gen;
  kivo::sdk::algorithms::emf_solver::EmfSolver solver(gen.calibration());
  const int n = static_cast<int>(input.size());
  std::size_t sink = 0;
  const double decode_ns = ns_per_call(
      [&](int i) { sink += kivo::core::payload::postcard_decode<s::EmfRawData>(input[i % n])->data.size(); },
      20000);
  const double solve_ns = ns_per_call([&](int i) { sink += solver.solve(decoded[i % n].data).size(); }, 20000);
  std::printf("%-40s %10.2f us\n", "EmfRawData decode (baseline)", decode_ns / 1000);
  std::printf("%-40s %10.2f us  ratio %.2f\n", "EMF solve of one frame (5 channels)",
              solve_ns / 1000, solve_ns / decode_ns);
  return sink == 0 ? 1 : 0;
}
