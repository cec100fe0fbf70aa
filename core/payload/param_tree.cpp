#include "core/payload/param_tree_impl.hpp"

#include <sstream>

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

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

template <class V>
std::string toml_text(const V& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

}  // namespace

std::optional<std::string> string_of(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* d = node.as_date()) return toml_text(d->get());
  if (const auto* t = node.as_time()) return toml_text(t->get());
  if (const auto* dt = node.as_date_time()) return toml_text(dt->get());
  return std::nullopt;
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: {
      double d = node.as_floating_point()->get();
      std::string text = std::isnan(d)   ? "NaN"
                         : std::isinf(d) ? (d > 0 ? "inf" : "-inf")
                                         : base::num::json_float(d);
      return fmt::format("floating point `{}`", text);
    }
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::string:
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "string " + quoted(*string_of(node));
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::none:
      return "unit";
  }
  return "unit";
}

ParamError invalid_type(const toml::node& node, std::string_view expected) {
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
