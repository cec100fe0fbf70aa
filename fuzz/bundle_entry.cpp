// What a bundle names and carries besides its manifest: entry names and
// manifest paths (first byte even), and tactile bag files (odd). A name
// that passes the checks stays under the root it is placed in; a bag that
// passes its contract holds every sequence its frame count announces.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "fuzz/support.hpp"
#include "sdk/user/bundle_checks.hpp"

namespace fs = std::filesystem;
namespace bd = kivo::sdk::bundle;

namespace {

void check_name(std::string_view name) {
  if (auto path = bd::safe_entry_path(name)) {
    FUZZ_CHECK(path->is_relative());
    const fs::path root = "/root/of/staging";
    const fs::path placed = (root / *path).lexically_normal();
    FUZZ_CHECK(std::mismatch(root.begin(), root.end(), placed.begin(), placed.end()).first ==
               root.end());
    for (const auto& part : *path) FUZZ_CHECK(part != "." && part != "..");
  }
  for (auto side : {kivo::sdk::Handedness::Left, kivo::sdk::Handedness::Right}) {
    if (auto path = bd::check_hand_model_entry(side, name)) {
      FUZZ_CHECK(*path == bd::hand_model_entry_name(side));
    }
  }
  if (kivo::sdk::user::validate_path_segment(name)) {
    const fs::path segment(name);
    FUZZ_CHECK(std::distance(segment.begin(), segment.end()) == 1);
    FUZZ_CHECK(segment.filename() == segment);
  }
}

void check_bag(std::span<const std::uint8_t> bytes) {
  auto frames = bd::check_bag_contract(bytes);
  if (!frames) return;
  // Per frame: a time (f64), the joint positions (f64 each), the pressures (f32 each).
  const std::uint64_t per_frame = 8 + 8 * bd::kJointPositions + 4 * std::uint64_t{bd::kTactilePixels};
  FUZZ_CHECK(std::uint64_t{*frames} * per_frame <= bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    check_name(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    check_bag(std::span<const std::uint8_t>(data + 1, size - 1));
  }
  return 0;
}
