// Contact model files, which travel between machines in user-data bundles:
// the first byte picks the reader (the archive of calibration arrays, or
// the network weights), the rest is the file.
#include <cstdint>
#include <span>

#include "sdk/algorithms/baseline_mlp_fast.hpp"
#include "sdk/algorithms/contact_baseline.hpp"
#include "sdk/algorithms/npy.hpp"

namespace al = kivo::sdk::algorithms;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> file(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)al::contact_baseline::load_npz(file);
      break;
    case 1:
      (void)al::baseline_mlp_fast::load_weights(file);
      break;
    default:
      if (auto a = al::npy::parse(file)) {
        (void)al::npy::as_f32(*a);
        (void)al::npy::as_f64(*a);
        (void)al::npy::as_u8(*a);
      }
      break;
  }
  return 0;
}
