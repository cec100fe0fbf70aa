/*
 * Turns URDF text into a plain Document that owns all its strings and numbers, so nothing points
 * into the XML tree once reading is done. Work runs in two stages: read_document collects links
 * and joints in order, then first_non_finite looks through the numbers. Both parse and
 * non_finite_number use these stages and differ in which failure they report. Errors are returned
 * as text, and the first one ends the reading. Whether the links and joints form a valid tree is
 * not checked here.
 */
#include "telvar/urdf/urdf_document.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <tuple>

#include <fmt/core.h>
#include <tinyxml2.h>

namespace kivo::telvar::urdf {

namespace {

// A fixed list rather than std::isspace, whose answer depends on the locale and which needs its
// argument in unsigned char range.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// std::from_chars never looks at the locale, unlike strtod; a host with
// decimal commas must still read "0.5".
std::expected<double, std::string> parse_number(std::string_view part) {
  std::string_view digits = part;
  // std::from_chars does not accept a leading plus, so it is removed first. The error message
  // still quotes the text with its sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0.0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be used up, so "1.5m" is refused, as is a number out of range for a double
  // such as "1e999". "nan" and "inf" do pass here, which is why first_non_finite exists.
  if (res.ec != std::errc{} || res.ptr != digits.data() + digits.size() || digits.empty()) {
    return std::unexpected(fmt::format("invalid number '{}'", part));
  }
  return value;
}

std::expected<double, std::string> number_attribute(const tinyxml2::XMLElement& element,
                                                    const char* name) {
  const char* text = element.Attribute(name);
  // An absent attribute counts as 0, but one that is present and blank reaches parse_number as
  // empty text and is an error.
  if (text == nullptr) return 0.0;
  std::string_view view(text);
  while (!view.empty() && is_blank(view.front())) view.remove_prefix(1);
  while (!view.empty() && is_blank(view.back())) view.remove_suffix(1);
  return parse_number(view);
}

// Leaves out untouched when the element or attribute is missing, so the defaults in Joint remain,
// such as (1, 0, 0) for the axis. Callers may therefore pass a null element. Malformed text is an
// error and does not change out either.
std::expected<void, std::string> read_triple(const tinyxml2::XMLElement* element, const char* attr,
                                             const std::string& joint, Vec3& out) {
  if (element == nullptr) return {};
  const char* text = element->Attribute(attr);
  if (text == nullptr) return {};
  auto triple = parse_triple(text);
  if (!triple) {
    return std::unexpected(
        fmt::format("joint '{}': {} of <{}>: {}", joint, attr, element->Name(), triple.error()));
  }
  out = *triple;
  return {};
}

std::expected<std::string, std::string> required_name(const tinyxml2::XMLElement& element,
                                                      const char* what) {
  const char* name = element.Attribute("name");
  if (name == nullptr) return std::unexpected(fmt::format("{} without a name", what));
  // Copied because the attribute text belongs to the XML document, which is gone when
  // read_document returns.
  return std::string(name);
}

std::expected<std::string, std::string> link_reference(const tinyxml2::XMLElement& joint,
                                                       const char* which,
                                                       const std::string& joint_name) {
  const tinyxml2::XMLElement* element = joint.FirstChildElement(which);
  const char* link = element == nullptr ? nullptr : element->Attribute("link");
  // A missing parent or child element and one without a link attribute give the same error.
  // Whether the named link exists is not looked at.
  if (link == nullptr) {
    return std::unexpected(fmt::format("joint '{}' has no {} link", joint_name, which));
  }
  return std::string(link);
}

std::expected<Joint, std::string> read_joint(const tinyxml2::XMLElement& element) {
  Joint joint;
  // The name is read first because the later errors use it to say which joint is at fault.
  auto name = required_name(element, "joint");
  if (!name) return std::unexpected(name.error());
  joint.name = std::move(*name);
  const char* type = element.Attribute("type");
  if (type == nullptr) return std::unexpected(fmt::format("joint '{}' has no type", joint.name));
  joint.type = type;
  auto parent = link_reference(element, "parent", joint.name);
  if (!parent) return std::unexpected(parent.error());
  joint.parent = std::move(*parent);
  auto child = link_reference(element, "child", joint.name);
  if (!child) return std::unexpected(child.error());
  joint.child = std::move(*child);

  // May be null, which read_triple accepts. If an element occurs more than once in a joint, the
  // first one counts.
  const tinyxml2::XMLElement* origin = element.FirstChildElement("origin");
  if (auto r = read_triple(origin, "xyz", joint.name, joint.origin_xyz); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = read_triple(origin, "rpy", joint.name, joint.origin_rpy); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = read_triple(element.FirstChildElement("axis"), "xyz", joint.name, joint.axis); !r) {
    return std::unexpected(r.error());
  }
  // The optional is filled only when the element exists, so a bare limit element gives four zeros
  // while no element gives no limit at all. Users can tell the two apart.
  if (const tinyxml2::XMLElement* limit = element.FirstChildElement("limit")) {
    Limit out;
    const std::pair<const char*, double*> fields[] = {{"lower", &out.lower},
                                                      {"upper", &out.upper},
                                                      {"effort", &out.effort},
                                                      {"velocity", &out.velocity}};
    for (const auto& [attr, target] : fields) {
      auto value = number_attribute(*limit, attr);
      if (!value) {
        return std::unexpected(
            fmt::format("joint '{}': {} of <limit>: {}", joint.name, attr, value.error()));
      }
      *target = *value;
    }
    joint.limit = out;
  }
  return joint;
}

}  // namespace

// Searches from the front, so a duplicate name finds the earlier joint. The pointer refers into
// joints and becomes invalid when that vector reallocates or the document is destroyed.
const Joint* Document::find_joint(std::string_view name) const {
  for (const Joint& joint : joints) {
    if (joint.name == name) return &joint;
  }
  return nullptr;
}

std::expected<Vec3, std::string> parse_triple(std::string_view text) {
  Vec3 out{};
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    // Reached after trailing blanks; without this stop an empty part would be counted as another
    // number.
    if (i == text.size()) break;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    std::string_view part = text.substr(start, i - start);
    // Parts after the third are counted but not parsed. "1 2 3 x" therefore reports 4 numbers,
    // while "1 x 3" reports the invalid number 'x'.
    if (count < 3) {
      auto value = parse_number(part);
      if (!value) return std::unexpected(value.error());
      out[count] = *value;
    }
    ++count;
  }
  if (count != 3) return std::unexpected(fmt::format("expected 3 numbers, got {}", count));
  return out;
}

namespace {

// Every number as it stands in the file; `parse` then refuses those that
// are not finite.
std::expected<Document, std::string> read_document(std::string_view text) {
  tinyxml2::XMLDocument xml;
  // The length is passed because a string_view need not end in a null character.
  if (xml.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    // Copies the message, since the text it comes from belongs to the local xml object.
    return std::unexpected(std::string(xml.ErrorStr()));
  }
  const tinyxml2::XMLElement* robot = xml.RootElement();
  if (robot == nullptr || std::strcmp(robot->Name(), "robot") != 0) {
    return std::unexpected(std::string("the root element is not <robot>"));
  }
  Document doc;
  if (const char* name = robot->Attribute("name")) doc.robot_name = name;
  // Looks at direct children of the root only. Elements other than link and joint are skipped
  // without an error.
  for (const tinyxml2::XMLElement* child = robot->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (std::strcmp(child->Name(), "link") == 0) {
      auto name = required_name(*child, "link");
      if (!name) return std::unexpected(name.error());
      doc.links.push_back(Link{std::move(*name)});
    } else if (std::strcmp(child->Name(), "joint") == 0) {
      auto joint = read_joint(*child);
      if (!joint) return std::unexpected(joint.error());
      doc.joints.push_back(std::move(*joint));
    }
  }
  return doc;
}

// Reports one number at most: joints in file order, and within a joint the origin, then the axis,
// then the limits.
std::optional<std::string> first_non_finite(const Document& doc) {
  auto bad = [](const Joint& joint, std::string_view attr, std::string_view element, double v) {
    return fmt::format("joint '{}': {} of <{}>: not a finite number: {}", joint.name, attr,
                       element, v);
  };
  for (const Joint& joint : doc.joints) {
    // The tuples hold references to the joint's own triples, so nothing is copied.
    const std::tuple<const Vec3&, std::string_view, std::string_view> triples[] = {
        {joint.origin_xyz, "xyz", "origin"}, {joint.origin_rpy, "rpy", "origin"},
        {joint.axis, "xyz", "axis"}};
    for (const auto& [v, attr, element] : triples) {
      for (double x : v) {
        if (!std::isfinite(x)) return bad(joint, attr, element, x);
      }
    }
    if (!joint.limit) continue;
    const std::pair<std::string_view, double> limits[] = {{"lower", joint.limit->lower},
                                                          {"upper", joint.limit->upper},
                                                          {"effort", joint.limit->effort},
                                                          {"velocity", joint.limit->velocity}};
    for (const auto& [attr, x] : limits) {
      if (!std::isfinite(x)) return bad(joint, attr, "limit", x);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Document, std::string> parse(std::string_view text) {
  auto doc = read_document(text);
  // Reading finishes before the finite check, so other faults win. A text with a "nan" in one
  // joint and a later joint without a name reports the missing name.
  if (!doc) return doc;
  if (auto bad = first_non_finite(*doc)) return std::unexpected(std::move(*bad));
  return doc;
}

std::optional<std::string> non_finite_number(std::string_view text) {
  auto doc = read_document(text);
  // A document that fails for another reason gives nothing, leaving that fault to the caller.
  return doc ? first_non_finite(*doc) : std::nullopt;
}

std::expected<Document, std::string> load_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, before another call can change errno. The stream is not bound to set it, so 0
    // falls back to the "no such file" message.
    int err = errno;
    return std::unexpected(std::generic_category().message(err != 0 ? err : ENOENT));
  }
  std::ostringstream content;
  // Inserting an empty file sets the fail state on content, not on in, so an empty file goes on to
  // parse and is refused there.
  content << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return parse(content.str());
}

}  // namespace kivo::telvar::urdf
