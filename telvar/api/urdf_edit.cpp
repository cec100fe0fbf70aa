#include "telvar/api/urdf_edit.hpp"

#include <algorithm>
#include <array>

#include <Eigen/Geometry>
#include <fmt/format.h>

#include "base/num_text.hpp"
#include "telvar/algo/geometry.hpp"
#include "telvar/urdf/urdf_document.hpp"

namespace kivo::telvar::api {

std::string UrdfEditError::message() const {
  switch (kind) {
    case Kind::Parse:
      return "URDF parse failed";
    case Kind::MissingJoint:
      return fmt::format("missing expected joint '{}' — input URDF is not in {} form", name,
                         detail);
    case Kind::BlockNotFound:
      return fmt::format("XML block boundary not found for {} '{}'", detail, name);
  }
  return {};
}

std::string format_urdf_number(double value) {
  // Adding +0.0 turns -0.0 into +0.0; values that merely round to zero
  // keep their sign.
  return base::num::fixed(value + 0.0, 10);
}

std::optional<std::pair<std::size_t, std::size_t>> find_xml_block(std::string_view text,
                                                                  std::string_view kind,
                                                                  std::string_view name) {
  const std::string open = fmt::format("<{} name=\"{}\"", kind, name);
  const std::size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t line_feed = text.rfind('\n', at);
  const std::size_t start = line_feed == std::string_view::npos ? 0 : line_feed + 1;
  const std::size_t close = text.find('>', at);
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t end;
  if (close > 0 && text[close - 1] == '/') {
    end = close + 1;
  } else {
    const std::string closing = fmt::format("</{}>", kind);
    const std::size_t tag = text.find(closing, at);
    if (tag == std::string_view::npos) return std::nullopt;
    end = tag + closing.size();
  }
  if (end < text.size() && text[end] == '\n') ++end;
  return std::make_pair(start, end);
}

namespace {

void rename_link(std::string& block, std::string_view from, std::string_view to) {
  const std::string old_tag = fmt::format("<link name=\"{}\"", from);
  const std::string new_tag = fmt::format("<link name=\"{}\"", to);
  for (std::size_t at = block.find(old_tag); at != std::string::npos;
       at = block.find(old_tag, at + new_tag.size())) {
    block.replace(at, old_tag.size(), new_tag);
  }
}

}  // namespace

std::expected<std::string, UrdfEditError> urdf_reroot(
    std::string_view text, std::string_view joint, std::string_view parent, std::string_view child,
    std::string_view new_joint, std::string_view form,
    std::optional<std::string_view> new_parent_name,
    std::optional<std::string_view> new_child_name) {
  auto doc = urdf::parse(text);
  if (!doc) return std::unexpected(UrdfEditError::parse(doc.error()));
  const urdf::Joint* found = doc->find_joint(joint);
  if (found == nullptr) {
    return std::unexpected(UrdfEditError::missing_joint(std::string(joint), std::string(form)));
  }

  using algo::Vec3;
  const Vec3 t(found->origin_xyz[0], found->origin_xyz[1], found->origin_xyz[2]);
  const double roll = found->origin_rpy[0];
  const double pitch = found->origin_rpy[1];
  const double yaw = found->origin_rpy[2];
  const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Vec3::UnitZ())) *
                               Eigen::Quaterniond(Eigen::AngleAxisd(pitch, Vec3::UnitY())) *
                               Eigen::Quaterniond(Eigen::AngleAxisd(roll, Vec3::UnitX()));
  const Eigen::Quaterniond q_inv = q.conjugate();
  const Vec3 t_inv = -(q_inv * t);
  const Vec3 rpy_inv = algo::matrix_to_rpy(q_inv.toRotationMatrix());

  struct Range {
    std::size_t start;
    std::size_t end;
  };
  std::array<Range, 3> ranges{};
  const std::array<std::pair<std::string_view, std::string_view>, 3> wanted{
      {{"link", parent}, {"joint", joint}, {"link", child}}};
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    auto block = find_xml_block(text, wanted[i].first, wanted[i].second);
    if (!block) {
      return std::unexpected(UrdfEditError::block_not_found(std::string(wanted[i].second),
                                                            std::string(wanted[i].first)));
    }
    ranges[i] = {block->first, block->second};
  }

  std::string parent_block(text.substr(ranges[0].start, ranges[0].end - ranges[0].start));
  std::string child_block(text.substr(ranges[2].start, ranges[2].end - ranges[2].start));
  const std::string_view parent_out = new_parent_name.value_or(parent);
  const std::string_view child_out = new_child_name.value_or(child);
  if (parent_out != parent) rename_link(parent_block, parent, parent_out);
  if (child_out != child) rename_link(child_block, child, child_out);

  const std::string new_joint_block = fmt::format(
      "  <joint name=\"{}\" type=\"fixed\">\n"
      "    <parent link=\"{}\" />\n"
      "    <child link=\"{}\" />\n"
      "    <origin xyz=\"{} {} {}\" rpy=\"{} {} {}\"/>\n"
      "  </joint>\n",
      new_joint, child_out, parent_out, format_urdf_number(t_inv.x()),
      format_urdf_number(t_inv.y()), format_urdf_number(t_inv.z()), format_urdf_number(rpy_inv.x()),
      format_urdf_number(rpy_inv.y()), format_urdf_number(rpy_inv.z()));
  const std::string combined = child_block + new_joint_block + parent_block;

  std::array<Range, 3> by_start = ranges;
  std::sort(by_start.begin(), by_start.end(),
            [](const Range& a, const Range& b) { return a.start > b.start; });
  for (std::size_t i = 1; i < by_start.size(); ++i) {
    // Overlapping blocks (a name found inside another block) cannot be moved.
    if (by_start[i].end > by_start[i - 1].start) {
      return std::unexpected(
          UrdfEditError::block_not_found(std::string(joint), std::string("joint")));
    }
  }
  std::string out(text);
  for (const Range& r : by_start) out.erase(r.start, r.end - r.start);
  out.insert(by_start.back().start, combined);
  return out;
}

std::expected<std::string, UrdfEditError> reroot_to_wrist_base(std::string_view text) {
  return urdf_reroot(text, "emf_tx_to_wrist", "emf_tx", "wrist", "emf_tx_base_fixed", "tx-base",
                     "emf_tx_base", std::nullopt);
}

std::expected<std::string, UrdfEditError> reroot_to_tx_base(std::string_view text) {
  return urdf_reroot(text, "emf_tx_base_fixed", "wrist", "emf_tx_base", "emf_tx_to_wrist",
                     "wrist-base", std::nullopt, "emf_tx");
}

}  // namespace kivo::telvar::api
