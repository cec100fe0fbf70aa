// One retargeting step per camera frame: a first frame (budgets 50 + 80)
// and tracking frames (1 + 10) on both built-in hands.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "retargeting/topo_optimizer.hpp"

namespace {

using kivo::retargeting::HandModel;
using kivo::retargeting::HandSide;
using kivo::retargeting::JointVector;
using kivo::retargeting::KeypointBuffers;
using kivo::retargeting::Keypoints;
using kivo::retargeting::TopoOptimizer;

TopoOptimizer make(HandModel model) {
  auto opt = TopoOptimizer::build_builtin(model, HandSide::Right);
  if (!opt) std::abort();
  return std::move(opt).value();
}

// The hand's own keypoints at a pose a third of the way into each range,
// turned and moved as a camera would see them.
Keypoints frame(const TopoOptimizer& opt, double wobble) {
  JointVector q;
  for (Eigen::Index j = 0; j < q.size(); ++j) {
    const auto [lo, hi] = opt.model.joint_limits[static_cast<std::size_t>(j)];
    q[j] = lo + (hi - lo) * (0.33 + 0.05 * std::sin(wobble + static_cast<double>(j)));
  }
  KeypointBuffers b;
  opt.robot_keypoints(q, b);
  const Eigen::Matrix3d turn =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.3, -0.5, 0.8).normalized()).toRotationMatrix();
  Keypoints out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = turn * b.positions[i] + Eigen::Vector3d(0.1, -0.05, 0.4);
  }
  return out;
}

void BM_FirstFrame(benchmark::State& state) {
  TopoOptimizer opt = make(static_cast<HandModel>(state.range(0)));
  const Keypoints k = frame(opt, 0.0);
  for (auto _ : state) {
    opt.reset();
    benchmark::DoNotOptimize(opt.step(k));
  }
}

void BM_TrackingFrame(benchmark::State& state) {
  TopoOptimizer opt = make(static_cast<HandModel>(state.range(0)));
  const Keypoints frames[2] = {frame(opt, 0.0), frame(opt, 0.2)};
  (void)opt.step(frames[0]);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(opt.step(frames[++i % 2]));
}

BENCHMARK(BM_FirstFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackingFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
