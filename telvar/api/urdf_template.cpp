#include "telvar/api/urdf_template.hpp"

#include <array>
#include <cmath>
#include <numbers>

#include <fmt/core.h>

#include "base/text.hpp"
#include "telvar/algo/geometry.hpp"

namespace kivo::telvar::api {

namespace {

using algo::Vec3;

constexpr std::array<const char*, 4> kChains{"index_finger", "middle_finger", "ring_finger",
                                             "pinky"};
constexpr std::array<const char*, 5> kCoils{"thumb", "index", "middle", "ring", "pinky"};
constexpr std::array<const char*, 3> kSegments{"proximal", "middle", "distal"};

Triple triple(const Vec3& v) { return {v.x(), v.y(), v.z()}; }
Triple metres(const Vec3& mm) { return triple(mm / 1000.0); }

// The finger's chain-name prefix: "thumb", "index_finger", ...
std::string chain_name(std::size_t finger) {
  return finger == 0 ? std::string("thumb") : std::string(kChains[finger - 1]);
}

// Rotation turning +Z onto the unit vector d.
algo::Mat3 rotation_onto(const Vec3& d) {
  const Vec3 a = Vec3::UnitZ().cross(d);
  if (a.squaredNorm() > std::ldexp(1.0, -104)) {
    return algo::axis_rotation(a / a.norm(), std::acos(std::clamp(d.z(), -1.0, 1.0)));
  }
  if (d.z() < 0.0) return algo::axis_rotation(Vec3::UnitX(), std::numbers::pi);
  return algo::Mat3::Identity();
}

std::string name_of(const xml::Tag& tag) {
  return std::string(tag.attribute("name").value_or(std::string_view()));
}

}  // namespace

JointOverrides joint_overrides(const algo::HandModel& model) {
  JointOverrides out;
  out["emf_tx_to_wrist"] = {metres(model.emf_tx_pos), triple(model.emf_tx_rpy)};
  out["thumb_metacarpal_fixed"] = {metres(model.thumb.meta_pos), Triple{0.0, 0.0, 0.0}};
  for (std::size_t k = 1; k < 5; ++k) {
    out[chain_name(k) + "_metacarpal_fixed"] = {metres(model.finger(k).meta_pos), std::nullopt};
  }
  out["thumb_cmc_rot"] = {std::nullopt, Triple{0.0, 0.0, 0.0}};
  for (std::size_t k = 0; k < 5; ++k) {
    const Vec3& bones = model.finger(k).bones;
    const std::array<std::string, 3> joints =
        k == 0 ? std::array<std::string, 3>{"thumb_mcp", "thumb_ip", "thumb_tip_fixed"}
               : std::array<std::string, 3>{chain_name(k) + "_pip", chain_name(k) + "_dip",
                                            chain_name(k) + "_tip_fixed"};
    for (int s = 0; s < 3; ++s) {
      out[joints[static_cast<std::size_t>(s)]] = {metres(algo::bone_offset(bones[s])),
                                                  std::nullopt};
    }
  }
  for (std::size_t k = 0; k < 5; ++k) {
    const algo::FingerParams& p = model.finger(k);
    out[std::string(kCoils[k]) + "_rx_coil_fixed"] = {metres(p.emf_rx_pos), triple(p.emf_rx_rpy)};
  }
  return out;
}

VisualOverrides visual_overrides(const algo::HandModel& model) {
  VisualOverrides out;
  for (std::size_t k = 0; k < 5; ++k) {
    const Vec3 bones = model.finger(k).bones / 1000.0;
    for (std::size_t s = 0; s < 3; ++s) {
      const std::string link = chain_name(k) + "_" + kSegments[s];
      const double length = bones[static_cast<Eigen::Index>(s)];
      out[{link, link + "_line"}] = {triple(algo::bone_offset(length / 2.0)), std::nullopt, length};
    }
  }
  for (std::size_t k = 0; k < 5; ++k) {
    const Vec3 v = model.finger(k).meta_pos / 1000.0;
    const double length = v.norm();
    if (length < 1e-12) continue;
    const Vec3 rpy = algo::matrix_to_rpy(rotation_onto(v / length));
    out[{"wrist", fmt::format("wrist_palm_{}", k)}] = {triple(v / 2.0), triple(rpy), length};
  }
  return out;
}

std::expected<std::string, CalibrateError> patch_urdf(std::string_view urdf_text,
                                                      const JointOverrides& joints,
                                                      const VisualOverrides& visuals) {
  std::optional<std::string> joint;
  std::optional<std::string> link;
  std::optional<std::string> visual;
  bool in_geometry = false;
  auto visual_override = [&]() -> const VisualOverride* {
    if (!link || !visual) return nullptr;
    const auto it = visuals.find({*link, *visual});
    return it == visuals.end() ? nullptr : &it->second;
  };

  std::string out;
  out.reserve(urdf_text.size() + urdf_text.size() / 16);
  xml::Reader reader(urdf_text);
  for (;;) {
    auto next = reader.next();
    if (!next) return std::unexpected(CalibrateError::urdf_generation("XML parse error: " + next.error()));
    if (!*next) break;
    const xml::Event& e = **next;
    const std::string_view name = e.tag.name;
    if (e.kind == xml::EventKind::Start) {
      if (name == "joint") joint = e.tag.attribute("name") ? std::optional(name_of(e.tag)) : std::nullopt;
      if (name == "link") link = e.tag.attribute("name") ? std::optional(name_of(e.tag)) : std::nullopt;
      if (name == "visual") {
        visual = e.tag.attribute("name") ? std::optional(name_of(e.tag)) : std::nullopt;
      }
      if (name == "geometry") in_geometry = true;
    } else if (e.kind == xml::EventKind::End) {
      if (name == "joint") joint.reset();
      if (name == "link") {
        link.reset();
        visual.reset();
      }
      if (name == "visual") visual.reset();
      if (name == "geometry") in_geometry = false;
    } else if (e.kind == xml::EventKind::Empty && name == "origin") {
      const auto j = joint && !visual ? joints.find(*joint) : joints.end();
      if (j != joints.end()) {
        out += rebuild_origin(e.tag, j->second.xyz, j->second.rpy);
        continue;
      }
      if (const VisualOverride* v = visual_override()) {
        out += rebuild_origin(e.tag, v->xyz, v->rpy);
        continue;
      }
    } else if (e.kind == xml::EventKind::Empty && name == "cylinder" && in_geometry) {
      const VisualOverride* v = visual_override();
      if (v != nullptr && v->length) {
        out += xml::write_empty_element(
            "cylinder", {{"radius", std::string(e.tag.attribute("radius").value_or("0.003"))},
                         {"length", format_urdf_number(*v->length)}});
        continue;
      }
    }
    out += e.raw;
  }
  if (!base::is_valid_utf8(out)) {
    return std::unexpected(CalibrateError::urdf_generation("UTF-8 error: invalid UTF-8 in output"));
  }
  return out;
}

std::expected<std::string, CalibrateError> patch_urdf_template(const algo::HandModel& model) {
  return patch_urdf(kHandUrdfTemplate, joint_overrides(model), visual_overrides(model));
}

}  // namespace kivo::telvar::api
