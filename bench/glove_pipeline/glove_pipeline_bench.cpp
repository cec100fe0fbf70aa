// Glove pipeline on the hub, the glove a FakeClient: generated 5-channel EMF
// frames at the glove's 120 Hz for 10 s into `emf_raw_data`, with
// `emf_poses`, `hand_joint_angles`, `hand_skeleton` and `tip_poses`
// subscribed; latency from the device stream's send to the skeleton's
// arrival at its subscriber (p50, p99, max) and the process's CPU time per
// frame, beside the same frames with `emf_poses` alone subscribed. Then one
// IK solve alone (median), and the EMF solve of one frame beside its decode.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "bench/cpu_time.hpp"
#include "core/payload/codec.hpp"
#include "sdk/algorithms/emf_solver.hpp"
#include "sdk/algorithms/hand_ik_solver.hpp"
#include "sdk/algorithms/hand_solver.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/glove/testing/emf_dipole.hpp"
#include "sdk/families/glove/testing/hand_fk.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/hub/descriptors.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"
#include "sdk/hub/typed_subscription.hpp"

namespace {

namespace hub = kivo::sdk::hub;
namespace s = kivo::core::schema;
namespace glove = kivo::sdk::families::glove;
using kivo::sdk::testing::FakeClient;
constexpr std::uint8_t kGlove = kivo::core::frame::kind_code(kivo::core::frame::DeviceKind::Glove);
using Clock = std::chrono::steady_clock;
using kivo::bench::process_cpu_seconds;

// Integer division gives 8,333,333 ns; the lost third of a nanosecond adds up to only 400 ns over
// 1200 frames.
constexpr auto kPeriod = std::chrono::nanoseconds(1'000'000'000 / 120);
constexpr int kFrames = 1200;  // 10 s at 120 Hz

// Frames of a hand opening and closing, as the right glove sends them.
std::vector<kivo::base::Bytes> frames() {
  glove::testing::EmfDipoleGenerator gen;
  glove::testing::HandFk fk(glove::builtin_hand_model(true)->text);
  std::vector<kivo::base::Bytes> out;
  for (int i = 0; i < kFrames; ++i) {
    // Swings between 0 and 1, one cycle taking about 126 frames or just over a second. The angles
    // set from it run from 0.2 to 0.8, while the first five stay at zero.
    const double t = 0.5 + 0.5 * std::sin(i * 0.05);
    std::array<double, 21> theta{};
    for (std::size_t k = 5; k < 21; ++k) theta[k] = 0.2 + 0.6 * t;
    fk.set_theta(theta);
    std::vector<s::Pose> coils;
    for (const auto& p : fk.coil_frame().poses) coils.push_back(p.pose);
    // The frame's index goes into the frame; run() depends on finding it again as header.seq of
    // the output to look up the send time.
    out.emplace_back(glove::testing::encode_frame(
        gen.published_frame(coils, true, static_cast<std::uint32_t>(i), 1000u + i)));
  }
  return out;
}

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
  double cpu_us_per_frame = 0;
  int received = 0;
};

// CPU time is divided by the frames fed, not by those received, so lost outputs don't raise it:
// 0.6 s over 1200 frames is 500 us each.
Figures summarize(std::vector<double> v, int received, double cpu_s) {
  Figures f;
  f.received = received;
  f.cpu_us_per_frame = cpu_s * 1e6 / kFrames;
  // Without samples the percentiles stay 0; the indexing below needs at least one.
  if (v.empty()) return f;
  std::ranges::sort(v);
  f.p50_us = v[v.size() / 2];
  // With 1200 samples this is index 1188 of the sorted values, leaving 11 above it.
  f.p99_us = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  f.max_us = v.back();
  return f;
}

// A glove whose `emf_raw_data` this program feeds.
std::shared_ptr<FakeClient> bench_glove(const std::string& sn) {
  // Constructed in the same way as the generator in frames(), so the calibration served here
  // belongs to the frames fed later.
  glove::testing::EmfDipoleGenerator gen;
  auto client = std::make_shared<FakeClient>(
      sn, std::vector<kivo::sdk::testing::TableRow>{
              {"emf_raw_data", 0x0104, 0, kivo::sdk::testing::kSub, false},
              {"emf_calib_data", 0x010a, 0, kivo::sdk::testing::kGet, false},
              {"hand_side", 0x000c, 0, kivo::sdk::testing::kGet, false}});
  // Both replies are set before the client is registered, so they are ready whenever the hub asks.
  client->set_reply("emf_calib_data", gen.calibration_bytes());
  // Must agree with the hand model that frames() uses, which is built with `true` for the right
  // hand.
  client->set_reply("hand_side", kivo::core::payload::postcard_encode(std::string("right")));
  hub::SubscriptionHub::global()->register_client(
      sn, kGlove,
      std::make_shared<kivo::sdk::SdkParamStore>(sn, kGlove, "", kivo::sdk::ParamTable{}), client);
  return client;
}

template <class T>
hub::TypedSubscription<T> subscribe(FakeClient& client, std::string_view path) {
  auto raw = hub::subscribe_device(client.serial_number(), client, path, hub::payload_type<T>());
  if (!raw) {
    // A string_view need not end in a null, so its length is passed to printf explicitly.
    std::fprintf(stderr, "subscribe %.*s: %s\n", static_cast<int>(path.size()), path.data(),
                 raw.error().message().c_str());
    std::exit(1);
  }
  return hub::TypedSubscription<T>(std::move(*raw));
}

// Feeds the frames at 120 Hz; `T` is the timed output, whose header seq is
// the frame's. Further subscriptions are drained by their own threads.
template <class T>
Figures run(const std::string& sn, const std::vector<kivo::base::Bytes>& input, std::string_view timed,
            std::vector<std::string_view> others, std::vector<s::EmfPoseArray>* keep_poses) {
  // Each run has its own serial number, under which the glove is registered here and unregistered
  // at the end, so the two runs don't share a device.
  auto client = bench_glove(sn);
  auto out = subscribe<T>(*client, timed);
  std::vector<std::thread> drains;
  std::atomic<bool> done{false};
  std::vector<hub::RawSubscription> extra;
  for (auto path : others) {
    auto raw = hub::subscribe_device(sn, *client, path,
                                     path == "tip_poses"           ? hub::payload_type<s::FingertipPoses>()
                                     : path == "hand_joint_angles" ? hub::payload_type<s::HandJointAngles>()
                                                                   : hub::payload_type<s::EmfPoseArray>());
    if (!raw) std::exit(1);
    extra.push_back(std::move(*raw));
  }
  // Threads start only after `extra` is complete: they hold references to its elements, which a
  // later push_back could move.
  for (auto& e : extra) {
    drains.emplace_back([&e, &done] {
      while (!done.load()) (void)e.recv_blocking(std::chrono::milliseconds(50));
    });
  }

  // Sized up front and indexed by sequence number; the feeder fills a slot and the reader looks it
  // up.
  std::vector<Clock::time_point> sent(input.size());
  std::vector<double> latencies;
  std::mutex mutex;
  int received = 0;
  // Runs until two seconds pass without an output, so it needs no count of expected frames and
  // still ends if some are lost.
  std::thread reader([&] {
    for (;;) {
      auto value = out.recv_blocking(std::chrono::seconds(2));
      if (!value) break;
      // Taken before the lock, so that waiting for the mutex is not counted as latency.
      const auto now = Clock::now();
      const std::uint32_t seq = value->header.seq;
      std::lock_guard lock(mutex);
      // An output with a sequence number outside the input still counts as received but gives no
      // latency.
      if (seq < sent.size()) {
        latencies.push_back(std::chrono::duration<double, std::micro>(now - sent[seq]).count());
      }
      ++received;
      // The move into EmfPoseArray storage would not compile for other output types, hence the
      // compile-time test. The value can be moved from because its sequence number has already
      // been read.
      if constexpr (std::is_same_v<T, s::EmfPoseArray>) {
        if (keep_poses) keep_poses->push_back(std::move(*value));
      }
    }
  });
  const double cpu0 = process_cpu_seconds();
  auto next = Clock::now();
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Sleeping until an absolute time keeps the average rate: a late frame shortens the next wait
    // instead of pushing all later frames back.
    std::this_thread::sleep_until(next);
    {
      // The time is stored before the frame is fed, so it is there when the output arrives. The
      // lock is released before the feed, which therefore never holds up the reader.
      std::lock_guard lock(mutex);
      sent[i] = Clock::now();
    }
    (void)client->feed("emf_raw_data", input[i]);
    next += kPeriod;
  }
  reader.join();  // ends 2 s after the last output
  // Read after the reader has ended, so work on the last frames is included. The figure covers the
  // whole process, with the feeding, reading and draining threads.
  const double cpu_s = process_cpu_seconds() - cpu0;
  // The drain threads must be joined before `extra` is cleared, as they use its elements; each
  // notices the flag within about 50 ms.
  done = true;
  for (auto& t : drains) t.join();
  extra.clear();
  out.close();
  hub::SubscriptionHub::global()->unregister_device(sn);
  return summarize(std::move(latencies), received, cpu_s);
}

// Returns the mean over n calls, loop overhead included. The call's index is passed to f, so that
// it can vary its input.
template <class F>
double ns_per_call(F&& f, int n) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

// The ratios divide by the baseline's figures, so the baseline's own row shows 1.00 for both.
void row(const char* name, const Figures& f, const Figures& base) {
  std::printf("%-38s %8.0f %8.0f %9.0f %11.1f %8d | p99 %.2f, cpu %.2f\n", name, f.p50_us, f.p99_us,
              f.max_us, f.cpu_us_per_frame, f.received, f.p99_us / base.p99_us,
              f.cpu_us_per_frame / base.cpu_us_per_frame);
}

}  // namespace

int main() {
  kivo::log::ScopedCapture quiet("error");  // the pipeline's own log stays out of the figures
  // Has to come before the runs: the fake glove's own table lists none of the outputs they
  // subscribe to.
  kivo::sdk::families::install_families();
  const auto input = frames();
  std::printf("%d EMF frames of 5 channels (%zu bytes) at 120 Hz, on the hub\n", kFrames,
              input[0].size());
  std::vector<s::EmfPoseArray> poses;
  // Also collects the published poses, which the IK solves below take as their input.
  const auto base = run<s::EmfPoseArray>("GLV1-BENCH-EMF", input, "emf_poses", {}, &poses);
  const auto full = run<s::HandSkeleton>("GLV1-BENCH-FULL", input, "hand_skeleton",
                                         {"emf_poses", "hand_joint_angles", "tip_poses"}, nullptr);
  std::printf("%-38s %8s %8s %9s %11s %8s | ratios to the baseline\n", "send to subscriber",
              "p50 us", "p99 us", "max us", "cpu us/fr", "frames");
  row("emf_poses alone (baseline)", base, base);
  row("emf -> angles -> skeleton, tips", full, base);

  // One IK solve alone, on the poses the baseline published.
  auto solver = kivo::sdk::algorithms::hand_solver::build(glove::builtin_hand_model(true)->text, true);
  // Medians and per-solve averages need at least one pose, so the section is skipped when the
  // solver can't be built or nothing arrived.
  if (solver && !poses.empty()) {
    std::vector<double> solves;
    const double cpu0 = process_cpu_seconds();
    for (const auto& p : poses) {
      const auto t0 = Clock::now();
      (void)kivo::sdk::algorithms::hand_ik_solver::solve(*solver, p);
      solves.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // Process CPU time is taken over the whole loop and averaged, while the median comes from the
    // wall time of single solves.
    const double ik_cpu_us = (process_cpu_seconds() - cpu0) * 1e6 / static_cast<double>(poses.size());
    std::ranges::sort(solves);
    std::printf("%-38s %8.0f us median, %.0f us CPU per solve\n", "IK solve alone, back to back",
                solves[solves.size() / 2], ik_cpu_us);
    // The same solves at the glove's pace, as the pipeline meets them.
    auto paced = kivo::sdk::algorithms::hand_solver::build(glove::builtin_hand_model(true)->text, true);
    std::vector<double> paced_solves;
    const double paced_cpu0 = process_cpu_seconds();
    auto next = Clock::now();
    for (const auto& p : poses) {
      std::this_thread::sleep_until(next);
      next += kPeriod;
      // The clock starts after the sleep, so the wait for the next frame is not part of the solve
      // time.
      const auto t0 = Clock::now();
      (void)kivo::sdk::algorithms::hand_ik_solver::solve(*paced, p);
      paced_solves.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double paced_cpu_us =
        (process_cpu_seconds() - paced_cpu0) * 1e6 / static_cast<double>(poses.size());
    std::ranges::sort(paced_solves);
    std::printf("%-38s %8.0f us median, p99 %.0f us, %.0f us CPU per solve\n",
                "IK solve alone, at 120 Hz", paced_solves[paced_solves.size() / 2],
                paced_solves[std::min(paced_solves.size() - 1, paced_solves.size() * 99 / 100)],
                paced_cpu_us);
    // Compares the full pipeline with the sum of its parts: 840 us against 300 for EMF and 400 for
    // IK gives 840 / 700, a ratio of 1.20, within the goal.
    std::printf("%-38s %8.0f us CPU/frame beside EMF alone + IK back to back: %.0f (ratio %.2f, "
                "goal 1.3)\n",
                "pipeline", full.cpu_us_per_frame, base.cpu_us_per_frame + ik_cpu_us,
                full.cpu_us_per_frame / (base.cpu_us_per_frame + ik_cpu_us));
    // The IK ratio sets the paced p99 against the back-to-back median, so it shows both the spread
    // and the cost of running with pauses.
    std::printf("%-38s p99 %.0f us (goal 1200), max %.0f us (goal 4000); IK at 120 Hz p99 %.2fx "
                "its back-to-back median (goal 3), CPU %.2fx (goal 1.3)\n",
                "pipeline", full.p99_us, full.max_us,
                paced_solves[std::min(paced_solves.size() - 1, paced_solves.size() * 99 / 100)] /
                    solves[solves.size() / 2],
                paced_cpu_us / ik_cpu_us);
  }

  // The EMF solve alone, beside the decode of the same frame.
  std::vector<s::EmfRawData> decoded;
  // Decoded beforehand so that the timing of the EMF solve has no decoding in it.
  for (const auto& f : input) decoded.push_back(*kivo::core::payload::postcard_decode<s::EmfRawData>(f));
  glove::testing::EmfDipoleGenerator gen;
  kivo::sdk::algorithms::emf_solver::EmfSolver emf(gen.calibration());
  const int n = static_cast<int>(input.size());
  std::size_t sink = 0;
  // 20000 calls go round the 1200 frames 16 times and then part of the way again. Adding the sizes
  // to `sink` uses the results, so the compiler can't drop the work.
  const double decode_ns = ns_per_call(
      [&](int i) { sink += kivo::core::payload::postcard_decode<s::EmfRawData>(input[i % n])->data.size(); },
      20000);
  const double solve_ns = ns_per_call([&](int i) { sink += emf.solve(decoded[i % n].data).size(); }, 20000);
  std::printf("%-38s %8.2f us\n", "EmfRawData decode (baseline)", decode_ns / 1000);
  std::printf("%-38s %8.2f us  ratio %.2f\n", "EMF solve of one frame (5 channels)", solve_ns / 1000,
              solve_ns / decode_ns);
  // Reading `sink` here makes it observable; zero would mean that nothing was decoded or solved,
  // and the program then reports failure.
  return sink == 0 ? 1 : 0;
}
