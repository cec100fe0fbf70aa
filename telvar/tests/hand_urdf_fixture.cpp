#include "telvar/tests/hand_urdf_fixture.hpp"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "telvar/api/urdf_edit.hpp"

namespace kivo::telvar::fixture {

namespace {

using algo::Vec3;

std::string vec_text(const Vec3& v) {
  return fmt::format("{} {} {}", api::format_urdf_number(v.x()), api::format_urdf_number(v.y()),
                     api::format_urdf_number(v.z()));
}

struct Writer {
  std::string out;

  void link(std::string_view name) { out += fmt::format("  <link name=\"{}\" />\n", name); }

  // kind: 'f' fixed, or the axis letter of a revolute joint.
  void joint(std::string_view name, char kind, std::string_view parent, std::string_view child,
             const Vec3& xyz, const Vec3& rpy) {
    out += fmt::format("  <joint name=\"{}\" type=\"{}\">\n", name,
                       kind == 'f' ? "fixed" : "revolute");
    out += fmt::format("    <parent link=\"{}\" />\n    <child link=\"{}\" />\n", parent, child);
    out += fmt::format("    <origin xyz=\"{}\" rpy=\"{}\" />\n", vec_text(xyz), vec_text(rpy));
    if (kind != 'f') {
      const char* axis = kind == 'x' ? "1 0 0" : kind == 'y' ? "0 1 0" : "0 0 1";
      out += fmt::format("    <axis xyz=\"{}\" />\n", axis);
      out +=
          "    <limit lower=\"-3.1415926536\" upper=\"3.1415926536\" effort=\"1.0\" "
          "velocity=\"1.0\" />\n";
    }
    out += "  </joint>\n";
  }

  void chained(std::string_view name, char kind, std::string_view parent, std::string_view child,
               const Vec3& xyz, const Vec3& rpy = Vec3::Zero()) {
    link(child);
    joint(name, kind, parent, child, xyz, rpy);
  }
};

Vec3 bone(double length_mm) { return algo::bone_offset(length_mm / 1000.0); }

}  // namespace

algo::HandModel hand_model() {
  algo::HandModel m;
  m.emf_tx_pos = {0.0, 30.0, 45.0};
  m.emf_tx_rpy = {0.1, -0.15, 0.2};
  m.thumb = {{40.0, 0.0, -29.0}, {40.0, 34.0, 25.0}, {0.0, -5.0, 5.0}, {0.1, -0.2, 0.15}};
  m.fingers[0] = {
      {25.0, -0.4250474, -76.0}, {44.1, 22.8, 21.0}, {0.0, -5.0, 5.0}, {0.2, 0.1, -0.1}};
  m.fingers[1] = {
      {5.0, -0.4322340, -79.0}, {45.5, 26.0, 22.5}, {0.5, -5.0, 4.0}, {-0.1, 0.05, 0.2}};
  m.fingers[2] = {
      {-13.0, -0.4904035, -70.0}, {45.7, 26.0, 21.8}, {0.0, -4.5, 5.0}, {0.15, -0.1, 0.0}};
  m.fingers[3] = {
      {-33.0, -0.5110676, -62.0}, {33.0, 18.0, 21.0}, {-0.5, -5.0, 5.5}, {0.0, 0.2, -0.2}};
  return m;
}

std::string tx_base_urdf(const algo::HandModel& model, std::string_view robot_name) {
  Writer w;
  w.out = fmt::format("<?xml version='1.0' encoding='utf-8'?>\n<robot name=\"{}\">\n", robot_name);
  w.link("emf_tx");
  w.joint("emf_tx_to_wrist", 'f', "emf_tx", "wrist", model.emf_tx_pos / 1000.0, model.emf_tx_rpy);
  w.link("wrist");

  const algo::FingerParams& t = model.thumb;
  w.chained("thumb_metacarpal_fixed", 'f', "wrist", "thumb_metacarpal", t.meta_pos / 1000.0);
  w.chained("thumb_cmc_rot", 'z', "thumb_metacarpal", "thumb_proximal_rot", Vec3::Zero());
  w.chained("thumb_cmc_flex", 'x', "thumb_proximal_rot", "thumb_proximal_abd", Vec3::Zero());
  w.chained("thumb_cmc_abd", 'y', "thumb_proximal_abd", "thumb_proximal", Vec3::Zero());
  w.chained("thumb_mcp", 'x', "thumb_proximal", "thumb_middle", bone(t.bones[0]));
  w.chained("thumb_ip", 'x', "thumb_middle", "thumb_distal", bone(t.bones[1]));
  w.chained("thumb_tip_fixed", 'f', "thumb_distal", "thumb_tip", bone(t.bones[2]));

  constexpr std::array<const char*, 4> kChains{"index_finger", "middle_finger", "ring_finger",
                                               "pinky"};
  for (std::size_t k = 0; k < 4; ++k) {
    const std::string f = kChains[k];
    const algo::FingerParams& p = model.fingers[k];
    w.chained(f + "_metacarpal_fixed", 'f', "wrist", f + "_metacarpal", p.meta_pos / 1000.0);
    w.chained(f + "_mcp_flex", 'x', f + "_metacarpal", f + "_proximal_abd", Vec3::Zero());
    w.chained(f + "_mcp_abd", 'y', f + "_proximal_abd", f + "_proximal", Vec3::Zero());
    w.chained(f + "_pip", 'x', f + "_proximal", f + "_middle", bone(p.bones[0]));
    w.chained(f + "_dip", 'x', f + "_middle", f + "_distal", bone(p.bones[1]));
    w.chained(f + "_tip_fixed", 'f', f + "_distal", f + "_tip", bone(p.bones[2]));
  }

  constexpr std::array<const char*, 5> kCoils{"thumb", "index", "middle", "ring", "pinky"};
  const std::array<std::string, 5> tips{"thumb_tip", "index_finger_tip", "middle_finger_tip",
                                        "ring_finger_tip", "pinky_tip"};
  for (std::size_t k = 0; k < 5; ++k) {
    const algo::FingerParams& p = model.finger(k);
    const std::string c = kCoils[k];
    w.chained(c + "_rx_coil_fixed", 'f', tips[k], c + "_rx_coil", p.emf_rx_pos / 1000.0,
              p.emf_rx_rpy);
  }
  for (std::size_t k = 0; k < 5; ++k) {
    const std::string c = kCoils[k];
    w.chained(c + "_fingerpad_cp_fixed", 'f', tips[k], c + "_fingerpad_cp", {0.0, 0.005, 0.002});
    w.chained(c + "_fingertip_cp_fixed", 'f', tips[k], c + "_fingertip_cp", {0.0, 0.002, -0.002});
  }
  w.out += "</robot>";
  return w.out;
}

std::string wrist_base_urdf(const algo::HandModel& model, std::string_view robot_name) {
  auto text = api::reroot_to_wrist_base(tx_base_urdf(model, robot_name));
  if (!text) throw std::runtime_error(text.error().message());
  return *text;
}

}  // namespace kivo::telvar::fixture
