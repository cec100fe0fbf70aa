/*
 * Times the hand code on synthetic input, from a single kinematic call up to a whole calibration.
 * The frame benchmarks build the model, solver and pose stream before the loop and add tail
 * latencies as counters. The calibration benchmarks share one problem object and one doubling
 * timer, which set the cost of an objective evaluation beside its kinematics alone and beside a
 * complete run.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "bench/telvar/finger_frames.hpp"
#include "telvar/algo/cost/objective.hpp"
#include "telvar/algo/hand_chain.hpp"
#include "telvar/algo/hand_model.hpp"
#include "telvar/algo/hand_model_json.hpp"
#include "telvar/api/calibrate.hpp"
#include "telvar/api/solve_ik.hpp"
#include "telvar/tests/calib_recording.hpp"
#include "telvar/tests/hand_urdf_fixture.hpp"

namespace {

using namespace kivo::telvar;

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
  const auto stream = bench::finger_frames(model, 1000);
  std::vector<double> latencies_us;
  // Samples are added only while there is room, so push_back never reallocates between solves.
  // Once the 65536 or more slots are full, further solves still run but no longer count towards
  // p99 and max.
  latencies_us.reserve(1 << 16);
  std::size_t k = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(solver->solve_poses(stream[k]));
    const auto end = std::chrono::steady_clock::now();
    if (latencies_us.size() < latencies_us.capacity()) {
      latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    // After frame 999 the input jumps back to frame 0, where every sine is zero and every joint
    // sits mid-range.
    k = (k + 1) % stream.size();
  }
  // The glove frame budget is per frame, so the tail matters, not the mean.
  if (!latencies_us.empty()) {
    std::sort(latencies_us.begin(), latencies_us.end());
    // The index is in bounds even for one sample (0). For 200 samples it is 198; for 100 it is 99,
    // the same sample as the maximum.
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
    state.counters["max_us"] = latencies_us.back();
  }
}
void BM_SolvePosesSequential(benchmark::State& state) { solve_poses(state, false); }
void BM_SolvePosesParallel(benchmark::State& state) { solve_poses(state, true); }
BENCHMARK(BM_SolvePosesSequential)->Unit(benchmark::kMicrosecond);
// The pool's threads do work that the calling thread's CPU clock does not see, so wall time is
// used here.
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
    // The angles change on every pass, so no call gets the same input as an earlier one and the
    // work cannot be skipped as a repeat.
    angles[1] += 1e-6;
    chain->set_angles(f, angles);
    benchmark::DoNotOptimize(chain->coil_pose(f));
    f = (f + 1) % 5;
  }
}
BENCHMARK(BM_SetAnglesCoilPose);

// ---- calibration ------------------------------------------------------------

// Standard error goes to /dev/null while it lives: the calibration's lines
// would drown the table.
class QuietStderr {
 public:
  // Descriptor 2 is replaced for the whole process, so other threads' lines vanish too. The
  // duplicate kept here is what the destructor puts back.
  QuietStderr() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// The six calibration poses of a synthetic recording, and a start vector.
struct CalibrationProblem {
  algo::HandModel reference = algo::hand_json::to_hand_model(
      *algo::hand_json::read_skeleton(algo::hand_json::kSecondSkeletonJson));
  std::vector<algo::cost::CalibPose> poses;
  std::vector<double> x;
  algo::cost::CostContext context;

  // The context holds the address of this object's own reference model. A copied or moved problem
  // would still point at the old object, so build it in place and keep it alive while the context
  // is in use.
  CalibrationProblem() {
    const algo::HandModel truth = fixture::calibration_truth();
    const auto angles = fixture::calibration_angles(truth);
    QuietStderr quiet;
    poses = *api::transform_poses(fixture::record(truth, angles, 20, 0.3, 1), false);
    const algo::ModelVector m = reference.to_vec();
    x.assign(m.begin(), m.end());
    // x holds 61 model values, then 21 angles per pose: 61 + 6 * 21 = 187 for six poses. Pose 2
    // starts at 61 + 42 = 103.
    for (const auto& a : angles) x.insert(x.end(), a.begin(), a.end());
    context = {&reference, poses, api::kCalibrationWeightsDefault,
               algo::joint_limits::default_limits()};
  }
};

// Seconds per call of `fn`, over enough calls to take about 0.2 s.
template <class Fn>
double seconds_per_call(Fn&& fn) {
  int n = 1;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) fn();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only the last batch counts; the shorter ones before it act as warm-up. A 1 ms call takes 128
    // ms at n = 128, which is too short, then 256 ms at n = 256, and the result is 1 ms.
    if (s > 0.2) return s / n;
    n *= 2;
  }
}

// Baseline: the 30 coil chains one evaluation cannot do without.
double coil_chains_seconds(const CalibrationProblem& p) {
  // Decoded once ahead of the timing, so the baseline counts the chains and the slicing of their
  // angles, not the model's decoding.
  const algo::HandModel m =
      algo::HandModel::from_vec(p.reference, std::span<const double>(p.x).first(61));
  return seconds_per_call([&] {
    for (std::size_t pose = 0; pose < p.poses.size(); ++pose) {
      for (std::size_t k = 0; k < 5; ++k) {
        benchmark::DoNotOptimize(algo::finger_fk(
            m, k, algo::theta_slice(k, std::span<const double>(p.x).subspan(61 + 21 * pose, 21))));
      }
    }
  });
}

// One objective evaluation with six poses; the aim is 1.5 ms or less, so
// that 20000 evaluations stay under 30 s.
void BM_CostAndGradient(benchmark::State& state) {
  const CalibrationProblem p;
  const double floor = coil_chains_seconds(p);
  for (auto _ : state) benchmark::DoNotOptimize(algo::cost::cost_and_gradient(p.x, p.context));
  // Measured again with the helper that timed the chains, so both sides of the ratio are taken the
  // same way.
  const double per_eval = seconds_per_call(
      [&] { benchmark::DoNotOptimize(algo::cost::cost_and_gradient(p.x, p.context)); });
  state.counters["eval_ms"] = per_eval * 1e3;
  state.counters["coil_chains_ms"] = floor * 1e3;
  state.counters["ratio"] = per_eval / floor;
  state.counters["evals_20000_s"] = per_eval * 20000.0;
}
BENCHMARK(BM_CostAndGradient)->Unit(benchmark::kMicrosecond);

// A whole synthetic calibration on one core, against its evaluations alone
// (the same count of cost_and_gradient calls timed in the same run).
void BM_Calibration(benchmark::State& state) {
  const algo::HandModel truth = fixture::calibration_truth();
  const PoseRecording recording =
      fixture::record(truth, fixture::calibration_angles(truth), 20, 0.3, 1);
  std::uint32_t evals = 0;
  const api::detail::Optimizer counting = [&](api::detail::OptimizerRun& r,
                                              std::vector<double>& x) {
    const auto out = api::detail::run_nlopt(r, x);
    // Read while the run's data still exists. It is assigned, not added, so the counter shows the
    // last iteration's evaluations.
    evals = r.data.evaluations.load();
    return out;
  };
  double total = 0.0;
  for (auto _ : state) {
    // Set up before the clock starts and undone at the end of each iteration, so the redirection
    // stays out of run_s.
    QuietStderr quiet;
    const auto start = std::chrono::steady_clock::now();
    auto result = api::detail::calibrate_with(recording, false, false, counting);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) state.SkipWithError("calibration failed");
  }
  const CalibrationProblem p;
  const double per_eval = seconds_per_call(
      [&] { benchmark::DoNotOptimize(algo::cost::cost_and_gradient(p.x, p.context)); });
  const double run = total / static_cast<double>(state.iterations());
  state.counters["evals"] = evals;
  state.counters["run_s"] = run;
  state.counters["evals_only_s"] = per_eval * evals;
  // 1.0 would mean the evaluations account for the whole run. A 12 s run with 6000 evaluations of
  // 1.5 ms (9 s) gives 1.33.
  state.counters["ratio"] = run / (per_eval * evals);
}
BENCHMARK(BM_Calibration)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
