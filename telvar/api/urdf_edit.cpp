#include "telvar/api/urdf_edit.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Geometry>
#include <fmt/core.h>

#include "base/num_text.hpp"
#include "base/text.hpp"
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

namespace {

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t part_start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = base::decode_utf8(text.substr(i));
    const std::size_t len = c ? c->length : 1;
    const bool space = c && base::is_unicode_whitespace(c->code_point);
    if (space && part_start != std::string_view::npos) {
      parts.push_back(text.substr(part_start, i - part_start));
      part_start = std::string_view::npos;
    } else if (!space && part_start == std::string_view::npos) {
      part_start = i;
    }
    i += len;
  }
  if (part_start != std::string_view::npos) parts.push_back(text.substr(part_start));
  return parts;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == y;
         });
}

// A decimal number by the usual float-literal rules: optional sign, digits
// with an optional point (at least one digit), optional exponent;
// "inf", "infinity" and "nan" in any case. Out-of-range values become
// infinity or zero.
std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignore_case(text, "inf") || equals_ignore_case(text, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignore_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  long int_digits = 0;
  long frac_digits = 0;
  long leading_zeros = 0;  // before the first non-zero digit, point ignored
  bool nonzero_seen = false;
  auto digit = [&](char c) {
    if (c != '0') nonzero_seen = true;
    if (!nonzero_seen) ++leading_zeros;
  };
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    digit(text[i++]);
    ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      digit(text[i++]);
      ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    const std::size_t exp_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (exponent < 1'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the decimal exponent of the
    // first non-zero digit decides.
    const bool huge = nonzero_seen && int_digits - leading_zeros - 1 + exponent > 0;
    return sign * (huge ? std::numeric_limits<double>::infinity() : 0.0);
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return sign * value;
}

}  // namespace

std::expected<Triple, std::string> parse_vec3(std::string_view text) {
  const std::vector<std::string_view> parts = split_unicode_whitespace(text);
  if (parts.size() != 3) {
    return std::unexpected(
        fmt::format("expected 3 components, got {}: {}", parts.size(), base::debug_quote(text)));
  }
  Triple out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto value = parse_float(parts[i]);
    if (!value) {
      return std::unexpected(
          fmt::format("parse {}: invalid float literal", base::debug_quote(parts[i])));
    }
    out[i] = *value;
  }
  return out;
}

std::optional<std::string> format_vec3(const std::optional<Triple>& value) {
  if (!value) return std::nullopt;
  return fmt::format("{} {} {}", format_urdf_number((*value)[0]), format_urdf_number((*value)[1]),
                     format_urdf_number((*value)[2]));
}

std::string rebuild_origin(const xml::Tag& old, const std::optional<Triple>& xyz,
                           const std::optional<Triple>& rpy) {
  auto text_of = [&](const char* name, const std::optional<Triple>& value) {
    if (auto written = format_vec3(value)) return *written;
    if (auto raw = old.attribute(name)) return std::string(*raw);
    return std::string("0 0 0");
  };
  return xml::write_empty_element("origin", {{"xyz", text_of("xyz", xyz)},
                                             {"rpy", text_of("rpy", rpy)}});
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
