// IMU fusion and waist transforms: one filter update, and one `imu_data`
// and one `tf` step from the payload to the encoded output, each beside the
// decode and encode of one ImuData record (the step's fixed cost).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/payload/codec.hpp"
#include "sdk/algorithms/imu_fusion.hpp"
#include "sdk/families/glove/handlers/tf.hpp"
#include "sdk/families/glove/testing/imu_samples.hpp"

namespace {

namespace s = kivo::core::schema;
namespace glove = kivo::sdk::families::glove;
using Clock = std::chrono::steady_clock;
using kivo::sdk::algorithms::imu_fusion::ImuComplementaryFilter;

// At the 0.01 s step used below, 4096 samples span 40.96 s of motion. The timed calls wrap around
// them, so 400000 calls make 97 full passes and 2688 calls more.
constexpr int kSamples = 4096;
constexpr int kCalls = 400000;

// A hand turning slowly under gravity at 100 Hz.
std::vector<s::ImuData> samples() {
  std::vector<s::ImuData> out;
  for (int i = 0; i < kSamples; ++i) {
    const double t = i * 0.01;
    // The stamp starts at 10000, not zero, and grows by 10000 per sample, which is the 0.01 s step
    // of `t` counted in microseconds. Change the two together.
    out.push_back(glove::testing::raw_imu(static_cast<std::uint32_t>(i), 10000ULL * (i + 1),
                                          {0.3 * std::sin(t), 0.2, 0.5 * std::cos(t)},
                                          {0.5 * std::sin(t), 0.3, 9.7}));
  }
  return out;
}

// Gives the mean over one run with no warm-up, loop overhead included. `f` receives the call
// index, and `n` must be above zero because it is the divisor.
template <class F>
double ns_per_call(F&& f, int n) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

// Both times come in nanoseconds. A ratio above 1 means slower than the baseline: 2500 against
// 1000 prints 2.500 us and ratio 2.50.
void row(const char* name, double ns, double base_ns) {
  std::printf("%-46s %9.3f us  ratio %.2f\n", name, ns / 1000, ns / base_ns);
}

}  // namespace

int main() {
  const auto raw = samples();
  std::vector<std::vector<std::uint8_t>> payloads;
  for (const auto& r : raw) payloads.push_back(kivo::core::payload::postcard_encode(r));
  // Fused samples, as `tf` receives them.
  std::vector<std::vector<std::uint8_t>> fused;
  {
    // One filter takes the samples in order, and the block ends its life here so that the timed
    // runs below use filters of their own.
    ImuComplementaryFilter f;
    for (const auto& r : raw) fused.push_back(kivo::core::payload::postcard_encode(f.update(r)));
  }
  kivo::sdk::SdkParamStore store("GLV1-BENCH-0001", 1, "", kivo::sdk::ParamTable{});
  // Collects something from every timed result, so the optimiser cannot drop the work as unused;
  // the last printf reads it.
  std::size_t sink = 0;
  const auto n = static_cast<std::size_t>(kSamples);

  const double codec_ns = ns_per_call(
      [&](int i) {
        auto d = kivo::core::payload::postcard_decode<s::ImuData>(payloads[i % n]);
        sink += kivo::core::payload::postcard_encode(*d).size();
      },
      kCalls);
  ImuComplementaryFilter filter;
  const double update_ns = ns_per_call(
      [&](int i) {
        auto out = filter.update(raw[i % n]);
        sink += static_cast<std::size_t>(out.orientation.w > 0.0);
      },
      kCalls);
  // Separate from `filter`, so this run also begins with a new filter at sample 0.
  ImuComplementaryFilter step_filter;
  const double imu_step_ns = ns_per_call(
      [&](int i) {
        auto d = kivo::core::payload::postcard_decode<s::ImuData>(payloads[i % n]);
        sink += kivo::core::payload::postcard_encode(step_filter.update(*d)).size();
      },
      kCalls);
  // Runs a quarter of the calls, 100000; the mean divides by that same count, so it still compares
  // with the baseline.
  const double tf_step_ns = ns_per_call(
      [&](int i) {
        auto d = kivo::core::payload::postcard_decode<s::ImuData>(fused[i % n]);
        sink += kivo::core::payload::postcard_encode(
                    glove::handlers::tf::transform(*d, true, "r_wrist", store))
                    .size();
      },
      kCalls / 4);

  std::printf("%d calls each (tf: %d); baseline: ImuData decode + encode\n", kCalls, kCalls / 4);
  row("ImuData decode + encode (baseline)", codec_ns, codec_ns);
  row("ImuComplementaryFilter::update", update_ns, codec_ns);
  row("imu_data step: decode, update, encode", imu_step_ns, codec_ns);
  row("tf step: decode, transform, encode", tf_step_ns, codec_ns);
  // The aim is only printed, not checked: the exit code is 0 whatever the figures.
  std::printf("aim: each step under 5 us%s\n", sink == 0 ? " " : "");
  return 0;
}
