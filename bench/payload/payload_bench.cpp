/*
 * Measures encoding and decoding of two record types, a tactile frame with a long list of floats
 * and a joint command frame, in postcard and in JSON. Two builders make fixed sample records, and
 * four templates time one direction of one format each. The decoding templates first encode the
 * sample outside the timed loop, then decode those same bytes repeatedly.
 */
#include <benchmark/benchmark.h>

#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"

namespace {

using namespace kivo::core;

schema::TactileFrame tactile_frame() {
  schema::TactileFrame f;
  f.header = {42, 1'700'000'000'000'000, "left_glove"};
  // The values repeat every 97 entries, so the data varies yet is the same in every run: entry 100
  // is 3 * 0.0137 = 0.0411.
  for (int i = 0; i < 744; ++i) f.data.push_back(static_cast<float>(i % 97) * 0.0137f);
  return f;
}

schema::JointCommandFrame joint_command_frame() {
  schema::JointCommandFrame f;
  f.seq = 1234;
  for (std::size_t i = 0; i < f.joints.size(); ++i) {
    auto x = static_cast<float>(i);
    // Joint 2, for example, gets 0.2, -0.5 and 2.5.
    f.joints[i] = {0.1f * x, -0.25f * x, 0.5f + x};
  }
  return f;
}

template <class T>
void postcard_encode_typed(benchmark::State& state, const T& value) {
  for (auto _ : state) benchmark::DoNotOptimize(payload::encode_typed_payload(value, 0));
}

template <class T>
void postcard_decode(benchmark::State& state, const T& value) {
  auto bytes = payload::postcard_encode(value);
  for (auto _ : state) benchmark::DoNotOptimize(payload::postcard_decode<T>(bytes));
  // Throughput counts encoded bytes, so postcard and JSON rates for one record are not directly
  // comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <class T>
void json_write(benchmark::State& state, const T& value) {
  for (auto _ : state) benchmark::DoNotOptimize(payload::json_encode(value));
}

template <class T>
void json_read(benchmark::State& state, const T& value) {
  auto text = payload::json_encode(value);
  for (auto _ : state) benchmark::DoNotOptimize(payload::decode_json_payload<T>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The sample is built when the benchmark function is called, ahead of its timed loop.
BENCHMARK_CAPTURE(postcard_encode_typed, TactileFrame, tactile_frame());
BENCHMARK_CAPTURE(postcard_decode, TactileFrame, tactile_frame());
BENCHMARK_CAPTURE(json_write, TactileFrame, tactile_frame());
BENCHMARK_CAPTURE(json_read, TactileFrame, tactile_frame());
BENCHMARK_CAPTURE(postcard_encode_typed, JointCommandFrame, joint_command_frame());
BENCHMARK_CAPTURE(postcard_decode, JointCommandFrame, joint_command_frame());
BENCHMARK_CAPTURE(json_write, JointCommandFrame, joint_command_frame());
BENCHMARK_CAPTURE(json_read, JointCommandFrame, joint_command_frame());

}  // namespace
