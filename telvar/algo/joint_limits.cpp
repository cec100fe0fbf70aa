/*
 * Turns a table of joint ranges in degrees, held as JSON text, into per-finger ranges in radians,
 * and converts ranges or angles between one hand and its mirror image. Reading goes from group to
 * joint to bound, and a missing or mistyped entry ends in an InternalError that names it, apart
 * from one thumb joint that has a fallback. Both mirror functions take their signs from the same
 * per-finger flip tables, so mirrored angles and mirrored limits stay consistent.
 */
#include "telvar/algo/joint_limits.hpp"

#include <array>
#include <numbers>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "telvar/internal_error.hpp"

namespace kivo::telvar::algo {

namespace joint_limits {

// Covers the angle range of every calibration result seen, plus a 10° margin.
const char* const kDefaultJointLimitsJson = R"({
  "description": "统一关节限位。覆盖所有标定结果的 theta 范围 + 10° margin。",
  "unit": "degrees",
  "four_finger": {
    "mcp_flex": { "lower": -10, "upper": 89.5 },
    "mcp_abd":  { "lower": -35, "upper": 45   },
    "pip":      { "lower": 0.5, "upper": 89.5 },
    "dip":      { "lower": 0.5, "upper": 89.5 }
  },
  "thumb": {
    "cmc_rot":  { "lower": -45, "upper": 45  },
    "cmc_flex": { "lower": -35, "upper": 50  },
    "cmc_abd":  { "lower": -65, "upper": 60  },
    "mcp":      { "lower": -15, "upper": 100 },
    "ip":       { "lower": -15, "upper": 95  }
  }
})";

namespace {

constexpr double kDegToRad = 0.017453292519943295;

double degrees_member(const nlohmann::json& joint, const char* group, const char* name,
                      const char* bound) {
  auto it = joint.find(bound);
  if (it == joint.end() || !it->is_number()) {
    throw InternalError(fmt::format("joint limits: {}.{}.{} is not a number", group, name, bound));
  }
  return it->get<double>() * kDegToRad;
}

JointRange read_range(const nlohmann::json& root, const char* group, const char* name) {
  auto g = root.find(group);
  if (g == root.end() || !g->is_object()) {
    throw InternalError(fmt::format("joint limits: missing group {}", group));
  }
  auto joint = g->find(name);
  if (joint == g->end() || !joint->is_object()) {
    throw InternalError(fmt::format("joint limits: missing joint {}.{}", group, name));
  }
  return {degrees_member(*joint, group, name, "lower"),
          degrees_member(*joint, group, name, "upper")};
}

}  // namespace

JointLimits limits_from_json(const char* text) {
  // With exceptions off, a syntax error yields a discarded value, so the caller gets an
  // InternalError rather than the JSON library's own exception type.
  nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) {
    throw InternalError("joint limits: the built-in table is not valid JSON");
  }
  std::vector<JointRange> four;
  // The order of the names fixes the index of each range, and the flip tables below rely on it:
  // index 1 is the abduction joint.
  for (const char* name : {"mcp_flex", "mcp_abd", "pip", "dip"}) {
    four.push_back(read_range(root, "four_finger", name));
  }
  std::vector<JointRange> thumb;
  auto thumb_group = root.find("thumb");
  if (thumb_group != root.end() && thumb_group->is_object() && thumb_group->contains("cmc_rot")) {
    thumb.push_back(read_range(root, "thumb", "cmc_rot"));
  } else {
    // A table without cmc_rot gets -45 to 45 degrees here. The other thumb joints have no such
    // fallback, so a table lacking the whole thumb group still throws at the next read.
    thumb.push_back({-std::numbers::pi / 4.0, std::numbers::pi / 4.0});
  }
  for (const char* name : {"cmc_flex", "cmc_abd", "mcp", "ip"}) {
    thumb.push_back(read_range(root, "thumb", name));
  }
  return {thumb, four, four, four, four};
}

JointLimits default_limits() { return limits_from_json(kDefaultJointLimitsJson); }

}  // namespace joint_limits

namespace mirror {

namespace {
// The abduction joints turn about y, which the XZ mirror keeps; x and z
// axes change sense.
constexpr std::array<bool, 5> kThumbFlip{true, true, false, true, true};
constexpr std::array<bool, 4> kFingerFlip{true, false, true, true};

std::span<const bool> flip_table(std::size_t finger) {
  return finger == 0 ? std::span<const bool>(kThumbFlip) : std::span<const bool>(kFingerFlip);
}
}  // namespace

JointLimits mirror_joint_limits(const JointLimits& limits) {
  JointLimits out;
  out.reserve(limits.size());
  for (std::size_t f = 0; f < limits.size(); ++f) {
    std::span<const bool> flip = flip_table(f);
    if (limits[f].size() > flip.size()) {
      throw InternalError(
          fmt::format("mirror_joint_limits: finger {} has {} joints, the flip table knows {}", f,
                      limits[f].size(), flip.size()));
    }
    std::vector<JointRange> mirrored;
    mirrored.reserve(limits[f].size());
    for (std::size_t k = 0; k < limits[f].size(); ++k) {
      const JointRange& r = limits[f][k];
      // Negation reverses the order of the two ends, so they also swap: -10 to 89.5 degrees
      // becomes -89.5 to 10, with lower still below upper.
      mirrored.push_back(flip[k] ? JointRange{-r.upper, -r.lower} : r);
    }
    out.push_back(std::move(mirrored));
  }
  return out;
}

// Applying it twice gives the original angles back. Fewer angles than table entries are accepted
// and matched from the first joint on.
std::vector<double> mirror_finger_angles(std::size_t finger, std::span<const double> angles) {
  std::span<const bool> flip = flip_table(finger);
  if (angles.size() > flip.size()) {
    throw InternalError(
        fmt::format("mirror_finger_angles: finger {} has {} angles, the flip table knows {}",
                    finger, angles.size(), flip.size()));
  }
  std::vector<double> out(angles.begin(), angles.end());
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (flip[k]) out[k] = -out[k];
  }
  return out;
}

}  // namespace mirror

}  // namespace kivo::telvar::algo
