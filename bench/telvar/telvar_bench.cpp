#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "telvar/algo/hand_chain.hpp"
#include "telvar/algo/hand_model.hpp"
#include "telvar/api/solve_ik.hpp"
#include "telvar/tests/hand_urdf_fixture.hpp"

namespace {

using namespace kivo::telvar;

// A smooth stream of glove frames inside the joint limits, 120 Hz motion.
std::vector<std::array<api::FingerPose, 5>> frames(const algo::HandModel& model, int count) {
  const algo::JointLimits limits = algo::joint_limits::default_limits();
  std::vector<std::array<api::FingerPose, 5>> out;
  for (int k = 0; k < count; ++k) {
    std::array<api::FingerPose, 5> poses;
    for (std::size_t f = 0; f < 5; ++f) {
      std::vector<double> angles;
      for (std::size_t j = 0; j < limits[f].size(); ++j) {
        const double mid = 0.5 * (limits[f][j].lower + limits[f][j].upper);
        const double half = 0.4 * (limits[f][j].upper - limits[f][j].lower);
        angles.push_back(mid + half * std::sin(0.05 * k * (1.0 + 0.3 * f + 0.1 * j)));
      }
      const algo::Frame coil = algo::finger_fk(model, f, angles).frames[5];
      const Eigen::Quaterniond q(coil.rotation);
      for (int i = 0; i < 3; ++i) {
        poses[f].position[static_cast<std::size_t>(i)] =
            static_cast<float>(coil.position[i] / 1000.0);
      }
      poses[f].orientation = {static_cast<float>(q.x()), static_cast<float>(q.y()),
                              static_cast<float>(q.z()), static_cast<float>(q.w())};
    }
    out.push_back(poses);
  }
  return out;
}

void solve_poses(benchmark::State& state, bool parallel) {
  const algo::HandModel model = fixture::hand_model();
  auto solver = api::IkApiSolver::from_urdf_str(fixture::wrist_base_urdf(model));
  if (!solver) {
    state.SkipWithError("solver construction failed");
    return;
  }
  if (parallel && !solver->set_parallel(true)) {
    state.SkipWithError("pool construction failed");
    return;
  }
  const auto stream = frames(model, 1000);
  std::vector<double> latencies_us;
  latencies_us.reserve(1 << 16);
  std::size_t k = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(solver->solve_poses(stream[k]));
    const auto end = std::chrono::steady_clock::now();
    if (latencies_us.size() < latencies_us.capacity()) {
      latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    k = (k + 1) % stream.size();
  }
  // The glove frame budget is per frame, so the tail matters, not the mean.
  if (!latencies_us.empty()) {
    std::sort(latencies_us.begin(), latencies_us.end());
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
    state.counters["max_us"] = latencies_us.back();
  }
}
void BM_SolvePosesSequential(benchmark::State& state) { solve_poses(state, false); }
void BM_SolvePosesParallel(benchmark::State& state) { solve_poses(state, true); }
BENCHMARK(BM_SolvePosesSequential)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolvePosesParallel)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FingerFk(benchmark::State& state) {
  const algo::HandModel model = fixture::hand_model();
  const std::vector<double> angles{0.1, 0.3, -0.2, 0.5, 0.4};
  std::size_t f = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(algo::finger_fk(model, f, angles));
    f = (f + 1) % 5;
  }
}
BENCHMARK(BM_FingerFk);

void BM_SetAnglesCoilPose(benchmark::State& state) {
  const algo::HandModel model = fixture::hand_model();
  auto doc = urdf::parse(fixture::tx_base_urdf(model));
  auto chain = algo::UrdfHandChain::from_document(*doc, "fixture");
  if (!chain) {
    state.SkipWithError("chain construction failed");
    return;
  }
  std::vector<double> angles{0.1, 0.3, -0.2, 0.5, 0.4};
  std::size_t f = 0;
  for (auto _ : state) {
    angles[1] += 1e-6;
    chain->set_angles(f, angles);
    benchmark::DoNotOptimize(chain->coil_pose(f));
    f = (f + 1) % 5;
  }
}
BENCHMARK(BM_SetAnglesCoilPose);

}  // namespace

BENCHMARK_MAIN();
