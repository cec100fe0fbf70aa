// One retargeting step per camera frame: a first frame (budgets 50 + 80)
// and tracking frames (1 + 10) on both built-in hands; with
// KIVO_RETARGET_FRAMES, the same on the frames of that file.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

// Frames from the file named by KIVO_RETARGET_FRAMES (63 numbers per frame,
// MediaPipe order), so that bench/python_retarget.py times the binding on
// exactly the frames solved here.
std::vector<Keypoints> file_frames(const char* path) {
  std::ifstream in(path);
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  std::vector<Keypoints> out(v.size() / 63);
  for (std::size_t f = 0; f < out.size(); ++f) {
    for (std::size_t i = 0; i < 21; ++i) {
      out[f][i] = Eigen::Vector3d(v[63 * f + 3 * i], v[63 * f + 3 * i + 1], v[63 * f + 3 * i + 2]);
    }
  }
  return out;
}

void BM_FileFirstFrame(benchmark::State& state, const std::vector<Keypoints>* frames) {
  TopoOptimizer opt = make(static_cast<HandModel>(state.range(0)));
  for (auto _ : state) {
    opt.reset();
    benchmark::DoNotOptimize(opt.step((*frames)[0]));
  }
}

void BM_FileTrackingFrame(benchmark::State& state, const std::vector<Keypoints>* frames) {
  TopoOptimizer opt = make(static_cast<HandModel>(state.range(0)));
  (void)opt.step((*frames)[0]);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(opt.step((*frames)[++i % frames->size()]));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static std::vector<Keypoints> frames;
  if (const char* path = std::getenv("KIVO_RETARGET_FRAMES")) {
    frames = file_frames(path);
    if (frames.empty()) return 1;
    benchmark::RegisterBenchmark("BM_FileFirstFrame", BM_FileFirstFrame, &frames)
        ->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_FileTrackingFrame", BM_FileTrackingFrame, &frames)
        ->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
