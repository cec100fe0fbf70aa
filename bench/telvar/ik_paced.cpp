// The IK solve of one glove frame (five fingers on the pool) at the glove's
// 120 Hz, beside the same solves back to back in the same run: latency
// (median, p99, max) and the process's CPU time per solve. Back to back the
// pool's workers are awake; paced, each frame finds them asleep, which is
// what the glove pipeline meets. Run `build/bench/telvar/bench_ik_paced [frames [runs]]`.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/cpu_time.hpp"
#include "bench/telvar/finger_frames.hpp"
#include "telvar/algo/hand_chain.hpp"
#include "telvar/algo/hand_model.hpp"
#include "telvar/api/solve_ik.hpp"
#include "telvar/tests/hand_urdf_fixture.hpp"

namespace {

using namespace kivo::telvar;
using Clock = std::chrono::steady_clock;
using Frame = bench::FingerFrame;
using kivo::bench::process_cpu_seconds;

constexpr auto kPeriod = std::chrono::nanoseconds(1'000'000'000 / 120);

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
  double cpu_us = 0;  // per solve
};

// Solves every frame on a fresh solver, back to back or at 120 Hz.
Figures run(const std::string& urdf, const std::vector<Frame>& input, bool parallel, bool paced) {
  auto solver = api::IkApiSolver::from_urdf_str(urdf);
  if (!solver || (parallel && !solver->set_parallel(true))) {
    std::fprintf(stderr, "solver construction failed\n");
    std::exit(1);
  }
  // A few frames first, so no run pays for first touches.
  for (int i = 0; i < 10; ++i) (void)solver->solve_poses(input[0]);
  std::vector<double> us;
  us.reserve(input.size());
  auto next = Clock::now();
  const double cpu0 = process_cpu_seconds();
  for (const Frame& f : input) {
    if (paced) {
      std::this_thread::sleep_until(next);
      next += kPeriod;
    }
    const auto t0 = Clock::now();
    (void)solver->solve_poses(f);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Figures out;
  out.cpu_us = (process_cpu_seconds() - cpu0) * 1e6 / static_cast<double>(input.size());
  std::ranges::sort(us);
  out.p50_us = us[us.size() / 2];
  out.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  out.max_us = us.back();
  return out;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const algo::HandModel model = fixture::hand_model();
  const std::string urdf = fixture::wrist_base_urdf(model);
  const auto input = bench::finger_frames(model, count);
  std::printf(
      "IK solve of %d frames (5 fingers), %d runs; the figures of each run beside its "
      "own back-to-back run\n",
      count, runs);
  std::printf("%-34s %8s %8s %9s %10s | %s\n", "", "p50 us", "p99 us", "max us", "cpu us/fr",
              "ratio to back to back");
  std::vector<double> p99_ratio;
  std::vector<double> cpu_ratio;
  for (int r = 0; r < runs; ++r) {
    const Figures seq = run(urdf, input, false, false);
    const Figures b2b = run(urdf, input, true, false);
    const Figures paced = run(urdf, input, true, true);
    const Figures seq_paced = run(urdf, input, false, true);
    auto line = [&](const char* name, const Figures& f, const char* ratio) {
      std::printf("%-34s %8.0f %8.0f %9.0f %10.0f | %s\n", name, f.p50_us, f.p99_us, f.max_us,
                  f.cpu_us, ratio);
    };
    char text[128];
    line("sequential, back to back", seq, "");
    line("pool, back to back (baseline)", b2b, "");
    std::snprintf(text, sizeof text, "p99 %.2fx its median (goal 3), cpu %.2fx (goal 1.3)",
                  paced.p99_us / b2b.p50_us, paced.cpu_us / b2b.cpu_us);
    line("pool, at 120 Hz", paced, text);
    line("sequential, at 120 Hz", seq_paced, "");
    p99_ratio.push_back(paced.p99_us / b2b.p50_us);
    cpu_ratio.push_back(paced.cpu_us / b2b.cpu_us);
  }
  std::printf("median of %d runs: paced p99 %.2fx the back-to-back median, cpu %.2fx\n", runs,
              median(p99_ratio), median(cpu_ratio));
  return 0;
}
