// URDF hand models, as users and bundles hand them in: the document reader,
// then the joint tree the solvers build from it. Every number read is
// finite, and a tree of numbers of a sane size poses every joint finitely.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "fuzz/support.hpp"
#include "telvar/algo/kinematic_tree.hpp"
#include "telvar/urdf/urdf_document.hpp"

namespace urdf = kivo::telvar::urdf;

namespace {

// Lengths and angles this large only arise from a broken file; their sums
// may overflow without any fault of the reader's.
constexpr double kSane = 1e6;

bool finite_and_sane(const urdf::Vec3& v, bool& sane) {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
    sane = sane && std::abs(x) < kSane;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)urdf::parse_triple(text);
  auto doc = urdf::parse(text);
  if (!doc) return 0;
  bool sane = true;
  for (const auto& joint : doc->joints) {
    FUZZ_CHECK(finite_and_sane(joint.origin_xyz, sane));
    FUZZ_CHECK(finite_and_sane(joint.origin_rpy, sane));
    FUZZ_CHECK(finite_and_sane(joint.axis, sane));
    if (joint.limit) {
      for (double x : {joint.limit->lower, joint.limit->upper, joint.limit->effort,
                       joint.limit->velocity}) {
        FUZZ_CHECK(std::isfinite(x));
      }
    }
  }
  auto tree = kivo::telvar::algo::KinematicTree::build(*doc);
  if (!tree) return 0;
  FUZZ_CHECK(tree->size() == doc->joints.size());
  for (std::size_t i = 0; i < tree->size(); ++i) {
    FUZZ_CHECK(tree->serial_chain(i).size() <= tree->size());
    if (sane) {
      FUZZ_CHECK(tree->world(i).translation.allFinite());
      FUZZ_CHECK(tree->world(i).rotation.allFinite());
    }
  }
  return 0;
}
