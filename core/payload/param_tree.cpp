/*
 * Builds the error texts and text forms used when parameter trees are read into typed values. An
 * error starts as one line naming what was found and what was expected, with an empty key path;
 * message() later joins that line with the path the reader has collected.
 */
#include "core/payload/param_tree_impl.hpp"

#include <fmt/format.h>

#include "base/num_text.hpp"

namespace kivo::core::payload {

std::string ParamError::message() const {
  std::string out = msg;
  out += '\n';
  if (!path.empty()) out += fmt::format("in `{}`\n", fmt::join(path, "."));
  return out;
}

namespace param_detail {

namespace {

// Backslash-escapes double quotes and backslashes only, so a"b comes out as "a\"b"; line breaks
// and other control characters pass through unchanged.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Date and time kinds count as text here, which lets a string field accept an unquoted TOML date.
std::optional<std::string> string_of(const ParamValue& node) {
  if (const auto* s = node.as_string()) return *s;
  if (const auto* d = node.as_date()) return date_text(*d);
  if (const auto* t = node.as_time()) return time_text(*t);
  if (const auto* dt = node.as_date_time()) return date_time_text(*dt);
  return std::nullopt;
}

std::string describe(const ParamValue& node) {
  switch (node.type()) {
    case ParamType::Integer:
      return fmt::format("integer `{}`", *node.as_integer());
    case ParamType::Float: {
      double d = *node.as_floating_point();
      // NaN and the infinities are named here, so json_float gets only finite numbers.
      std::string text = std::isnan(d)   ? "NaN"
                         : std::isinf(d) ? (d > 0 ? "inf" : "-inf")
                                         : base::num::json_float(d);
      return fmt::format("floating point `{}`", text);
    }
    case ParamType::Boolean:
      return fmt::format("boolean `{}`", *node.as_boolean());
    case ParamType::String:
    case ParamType::Date:
    case ParamType::Time:
    case ParamType::DateTime:
      // string_of has a text for each of these four kinds, so the dereference cannot meet an empty
      // optional.
      return "string " + quoted(*string_of(node));
    case ParamType::Array:
      return "sequence";
    case ParamType::Table:
      return "map";
  }
  return "unit";
}

ParamError invalid_type(const ParamValue& node, std::string_view expected) {
  return ParamError{fmt::format("invalid type: {}, expected {}", describe(node), expected), {}};
}

ParamError invalid_value(std::int64_t value, std::string_view expected) {
  return ParamError{fmt::format("invalid value: integer `{}`, expected {}", value, expected), {}};
}

ParamError invalid_length(std::size_t count, std::string_view expected) {
  return ParamError{invalid_length_text(count, expected), {}};
}

}  // namespace param_detail

}  // namespace kivo::core::payload
