// The calibration collector's per-frame work on a five-pose frame, beside the
// decode every frame costs anyway (the baseline). At the glove's full
// emf_poses rate the sum must stay far below the frame interval.
#include <benchmark/benchmark.h>

#include <cmath>

#include "core/payload/codec_impl.hpp"
#include "sdk/families/glove/calibrate/feedback.hpp"
#include "sdk/families/glove/calibrate/poses.hpp"
#include "sdk/families/glove/calibrate/stability.hpp"

namespace {

using kivo::core::schema::EmfPoseArray;
namespace calibrate = kivo::sdk::families::glove::calibrate;

// The poses lie 0.01 apart along the second coordinate, from 0.00 to 0.04. The orientation is a
// unit quaternion, about -0.707 and 0.707, since sine and cosine of the same angle are used; a
// half-angle of -0.785 rad is a turn of about -90 degrees.
EmfPoseArray five_poses() {
  EmfPoseArray f;
  f.header.frame_id = "emf_tx";
  for (int i = 0; i < 5; ++i) {
    kivo::core::schema::EmfPose p;
    p.pose.position = {0.1F, 0.01F * static_cast<float>(i), 0.02F};
    p.pose.orientation = {static_cast<float>(std::sin(-0.785)), 0.0F, 0.0F,
                          static_cast<float>(std::cos(-0.785))};
    p.confidence = 1.0F;
    f.poses.push_back(p);
  }
  return f;
}

// An unknown name aborts, so a renamed pose stops the benchmark instead of letting it time
// something else.
const calibrate::CalibrationPose& pose(std::string_view name) {
  for (const auto& p : calibrate::calibration_poses()) {
    if (p.name == name) return p;
  }
  std::abort();
}

void BM_DecodeFrameBaseline(benchmark::State& state) {
  // Encoded once before the loop, so only the decoding is timed.
  const auto bytes = kivo::core::payload::postcard_encode(five_poses());
  for (auto _ : state) {
    benchmark::DoNotOptimize(kivo::core::payload::postcard_decode<EmfPoseArray>(bytes));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeFrameBaseline);

void BM_StabilityCheck(benchmark::State& state) {
  // One detector is kept across iterations and is given the same frame each time, so the input
  // never moves.
  auto detector = calibrate::stability_detector();
  const auto frame = five_poses();
  for (auto _ : state) benchmark::DoNotOptimize(calibrate::stability_check(detector, frame));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StabilityCheck);

void BM_Constraints(benchmark::State& state) {
  const auto& bend = pose("four_finger_bend_90");
  const auto frame = five_poses();
  for (auto _ : state) {
    // The second check runs only if the first one passes; the figure covers both only while
    // five_poses() gives a sound frame.
    benchmark::DoNotOptimize(calibrate::frame_is_sound(frame) &&
                             calibrate::constraints_hold(bend.constraints, frame,
                                                         kivo::sdk::Handedness::Left));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Constraints);

void BM_PoseFeedback(benchmark::State& state) {
  const auto& bend = pose("four_finger_bend_90");
  const auto frame = five_poses();
  for (auto _ : state) {
    // A fresh ExecuteFeedback is made in each iteration, so building it is part of the measured
    // cost.
    benchmark::DoNotOptimize(calibrate::pose_feedback(
        kivo::sdk::executor::ExecuteFeedback("calibrate"), bend.constraints, frame,
        kivo::sdk::Handedness::Left));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoseFeedback);

}  // namespace

BENCHMARK_MAIN();
