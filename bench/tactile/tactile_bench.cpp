// Tactile pipeline, per frame: skinning plus the point cloud for one
// skeleton (and the allocations inside the skinning), one residual step
// from payload to encoded output on a full-size model, one binary contact
// step, and loading a 1.8 MB contact model; each beside a baseline
// measured in the same run (decoding the same input, or reading the files).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/regular_file.hpp"
#include "base/testing/support.hpp"
#include "bench/alloc_count.hpp"
#include "core/payload/codec.hpp"
#include "sdk/algorithms/contact_baseline.hpp"
#include "sdk/algorithms/mesh_skinning.hpp"
#include "sdk/algorithms/tactile_point_cloud.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/glove/handlers/tactile_binary.hpp"
#include "sdk/families/glove/handlers/tactile_residual.hpp"
#include "sdk/families/glove/testing/hand_fk.hpp"

namespace {

namespace s = kivo::core::schema;
namespace al = kivo::sdk::algorithms;
namespace glove = kivo::sdk::families::glove;
using Clock = std::chrono::steady_clock;
using Vec3 = al::mesh_data::Vec3;

// Returns the mean wall time of one call in nanoseconds. There is no warm-up, so first-call costs
// are spread over the `n` calls; `f` gets the call index to pick its input.
template <class F>
double ns_per(int n, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

// Takes nanoseconds and prints microseconds: 250,000 against a baseline of 50,000 prints 250.0,
// 50.0 and a ratio of 5.0. The aim is only printed, never compared with the result.
void row(const char* name, double ns, double base_ns, const char* aim) {
  std::printf("%-44s %10.1f %12.1f %8.1f   %s\n", name, ns / 1000.0, base_ns / 1000.0,
              ns / base_ns, aim);
}

// Writes to a volatile must be carried out, so results added here keep the measured work from
// being dropped.
volatile std::size_t g_sink = 0;

}  // namespace

namespace {

void bench_skinning() {
  // --- Skinning and the cloud --------------------------------------------------------
  glove::testing::HandFk fk(glove::builtin_hand_model(false)->text);
  std::vector<s::HandSkeleton> skeletons;
  for (int i = 0; i < 120; ++i) {
    std::array<double, 21> th{};
    // Angles 0 to 4 stay at zero; the others go from 0 to -1.18 over 60 frames and then repeat, so
    // frames 0 and 60 have the same pose.
    for (std::size_t k = 5; k < 21; k += 1) th[k] = -0.02 * (i % 60);
    fk.set_theta(th);
    s::HandSkeleton sk;
    sk.header = {static_cast<std::uint32_t>(i), 1000u * i, "l_wrist"};
    for (const auto& p : fk.skeleton()) sk.joints.push_back({"j", p, 1.0F});
    skeletons.push_back(std::move(sk));
  }
  std::vector<std::vector<std::uint8_t>> skeleton_bytes;
  // Encoded ahead of time, so that the decode baseline measures decoding alone.
  for (const auto& sk : skeletons) skeleton_bytes.push_back(kivo::core::payload::postcard_encode(sk));
  al::mesh_skinning::Skinner skinner(al::mesh_data::left_mesh(), false);
  const auto taxels = al::tactile_point_cloud::taxel_map();
  s::TactileZones zones;
  // Pressures are the same for each frame; only the pose changes between calls.
  zones.palm.assign(308, 0.5F);
  zones.thumb.assign(50, 0.5F);
  zones.index.assign(45, 0.5F);
  zones.middle.assign(60, 0.5F);
  zones.ring.assign(54, 0.5F);
  zones.pinky.assign(55, 0.5F);
  std::vector<Vec3> positions;
  std::vector<float> pressures;
  // Joint positions are copied out beforehand, so the skinning figure does not include converting
  // the skeletons.
  std::vector<std::array<Vec3, 21>> targets(skeletons.size());
  for (std::size_t i = 0; i < skeletons.size(); ++i) {
    for (std::size_t j = 0; j < 21; ++j) {
      const auto& p = skeletons[i].joints[j].pose.position;
      targets[i][j] = {p[0], p[1], p[2]};
    }
  }
  constexpr int kSkins = 2000;
  const double decode_ns = ns_per(kSkins, [&](int i) {
    // The 120 here and in the loops below is the number of prepared inputs; change them together,
    // or the index runs past the end.
    auto sk = kivo::core::payload::postcard_decode<s::HandSkeleton>(skeleton_bytes[i % 120]);
    g_sink = g_sink + sk->joints.size();
  });
  // The counter is read directly around the skinning run, so the allocations of decoding and of
  // the cloud stay out of it.
  const auto allocs_before = kivo::bench::g_allocs.load();
  const double skin_only_ns = ns_per(kSkins, [&](int i) {
    g_sink = g_sink + skinner.skin(targets[i % 120]).size();
  });
  const auto skin_allocs = kivo::bench::g_allocs.load() - allocs_before;
  // Skins again before building the cloud, so this figure contains the one above. `positions` and
  // `pressures` are reused from call to call.
  const double cloud_ns = ns_per(kSkins, [&](int i) {
    const auto& v = skinner.skin(targets[i % 120]);
    al::tactile_point_cloud::place(*taxels, v, zones, positions, pressures);
    auto cloud = al::tactile_point_cloud::build_cloud({0, 0, "l_wrist"}, "l_wrist", positions,
                                                      pressures);
    auto bytes = kivo::core::payload::postcard_encode(cloud);
    g_sink = g_sink + bytes.size();
  });
  row("skinning (2187 vertices)", skin_only_ns, decode_ns, "");
  row("skinning + cloud + encode", cloud_ns, decode_ns, "< 500 us");
  // This is an integer division: any total below 2000 prints as 0, so a few allocations made only
  // on the first calls do not show.
  std::printf("%-44s %10lld   (aim 0)\n", "allocations in Skinner::skin, per frame",
              static_cast<long long>(skin_allocs / kSkins));
}

// Writes a full-size contact model into `dir` and times loading it; false
// when the model could not be written.
bool bench_model_load(const std::filesystem::path& dir) {
  // --- A full-size model --------------------------------------------------------------
  const std::string command = std::string("/usr/bin/python3 '") + KIVO_CONTACT_FIXTURES + "' '" +
                              dir.string() + "' --random 3 --z 2.0";
  // Blocks until the script ends. Any status other than zero counts as failure, and main then
  // stops before the steps that need the model.
  if (std::system(command.c_str()) != 0) {
    std::printf("could not write a contact model (python3-numpy needed)\n");
    return false;
  }
  const auto weights_file = dir / "contact.safetensors";
  // The baseline only reads the bytes of two of the model's files, without parsing them. As it
  // runs first, the load below will usually find them in the system's file cache.
  const double read_ns = ns_per(20, [&](int) {
    auto a = kivo::base::read_regular_file(weights_file);
    auto b = kivo::base::read_regular_file(dir / "contact.npz");
    g_sink = g_sink + a->size() + b->size();
  });
  const double load_ns = ns_per(20, [&](int) {
    auto m = al::contact_baseline::load_safetensors(dir, "GLV1-BENCH");
    // The weights are dereferenced directly, so the load has to yield them; adding `fail_closed`
    // merely uses the result.
    g_sink = g_sink + m.value.weights->fc2_weight.size() + (m.fail_closed ? 1 : 0);
  });
  row("load a 1.8 MB model", load_ns, read_ns, "< 50000 us");
  return true;
}

// Needs the model that bench_model_load wrote into `dir`, so it must run after it.
void bench_steps(const std::filesystem::path& dir) {
  // --- Residual and binary steps ------------------------------------------------------
  auto model = al::contact_baseline::load_safetensors(dir, "GLV1-BENCH");
  glove::handlers::tactile_residual::ResidualCompute compute(model.value);
  s::HandJointAngles angles;
  angles.header = {1, 1, "r_wrist"};
  angles.fingers.resize(5);
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < 120; ++i) {
    s::TactileFrame f;
    f.header = {static_cast<std::uint32_t>(i), 1000u * i, "tactile"};
    f.data.resize(744);
    // A ramp from 0 to 0.99 that shifts by one place per frame: frame 3 has 0.02 at index 99,
    // since 102 % 100 is 2.
    for (std::size_t k = 0; k < 744; ++k) f.data[k] = 0.01F * static_cast<float>((k + i) % 100);
    frames.push_back(kivo::core::payload::postcard_encode(f));
  }
  constexpr int kSteps = 2000;
  // Decodes and encodes the same types as the residual step but passes the data through unchanged,
  // so the difference between the two is the computation.
  const double io_ns = ns_per(kSteps, [&](int i) {
    auto f = kivo::core::payload::postcard_decode<s::TactileFrame>(frames[i % 120]);
    auto out = kivo::core::payload::postcard_encode(s::TactileResidual{f->header, f->data});
    g_sink = g_sink + out.size();
  });
  const double residual_ns = ns_per(kSteps, [&](int i) {
    auto f = kivo::core::payload::postcard_decode<s::TactileFrame>(frames[i % 120]);
    // The first angle grows by 0.01 per step, up to 19.99, so no two steps get the same angles.
    for (auto& finger : angles.fingers) finger.angles = {0.01 * i, 0.2, 0.3, 0.1, 0.0};
    // The timestamp comes from the step index because the frames repeat after 120, and their own
    // timestamps would jump back there.
    compute.compute(angles, 1000u * (i + 1), f->data);
    auto out =
        kivo::core::payload::postcard_encode(s::TactileResidual{f->header, compute.residual()});
    g_sink = g_sink + out.size();
  });
  row("residual step (458,704 weights)", residual_ns, io_ns, "< 300 us");

  glove::handlers::tactile_binary::TactileBinaryDetector detector(std::vector<float>(744, 1.0F),
                                                                  1.0F);
  std::vector<std::vector<float>> scores(16, std::vector<float>(744));
  for (std::size_t k = 0; k < scores.size(); ++k) {
    // Scores run from 0 to 2.5 in steps of 0.25, on both sides of the 1.0 given to the detector;
    // index 1 of set 0 gets 7 * 0.25 = 1.75.
    for (std::size_t i = 0; i < 744; ++i) scores[k][i] = ((i * 7 + k) % 11) * 0.25F;
  }
  std::vector<float> out;
  // Copies and encodes a vector of the same length, as the binary step does after detect(), so the
  // gap between them is the detection.
  const double copy_ns = ns_per(kSteps, [&](int i) {
    s::TactileBinary b;
    b.data = scores[i % 16];
    g_sink = g_sink + kivo::core::payload::postcard_encode(b).size();
  });
  const double binary_ns = ns_per(kSteps, [&](int i) {
    detector.detect(scores[i % 16], 1.0F, out);
    s::TactileBinary b;
    b.data = out;
    g_sink = g_sink + kivo::core::payload::postcard_encode(b).size();
  });
  row("binary step", binary_ns, copy_ns, "< 50 us");
}

}  // namespace

// Skinning needs no model and is reported even when the model cannot be written, in which case the
// exit code is 1. `tmp` has to live until the steps are done, since they load the model from it.
int main() {
  std::printf("%-44s %10s %12s %8s   %s\n", "per frame", "us", "baseline us", "ratio", "aim");
  bench_skinning();
  kivo::testing::TempDir tmp("kivo-bench-tactile");
  const auto dir = tmp.path() / "model";
  if (!bench_model_load(dir)) return 1;
  bench_steps(dir);
  return 0;
}
