/*
 * Parses TOML text with toml++ and converts the resulting tree into parameter values. The root
 * table goes to `table_of`, which converts each entry through `value_of`; that calls `table_of`
 * again for a nested table and itself for array elements, so the recursion is as deep as the
 * document's nesting. A syntax error comes back as text, not as an exception.
 */
#include "core/payload/param_toml.hpp"

#include <fmt/core.h>
#include <toml++/toml.h>

namespace kivo::core::payload {

namespace {

ParamDate date_of(const toml::date& d) { return ParamDate{d.year, d.month, d.day}; }

ParamTime time_of(const toml::time& t) {
  return ParamTime{t.hour, t.minute, t.second, t.nanosecond};
}

ParamTable table_of(const toml::table& table);

ParamValue value_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return ParamValue(node.as_string()->get());
    case toml::node_type::integer: return ParamValue(node.as_integer()->get());
    case toml::node_type::floating_point: return ParamValue(node.as_floating_point()->get());
    case toml::node_type::boolean: return ParamValue(node.as_boolean()->get());
    case toml::node_type::date: return ParamValue(date_of(node.as_date()->get()));
    case toml::node_type::time: return ParamValue(time_of(node.as_time()->get()));
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      ParamDateTime out{date_of(dt.date), time_of(dt.time), std::nullopt};
      // Left as nullopt for a local date-time, which stays distinct from one at UTC with offset 0;
      // +01:30 gives 90.
      if (dt.offset) out.offset_minutes = dt.offset->minutes;
      return ParamValue(out);
    }
    case toml::node_type::array: {
      const toml::array& arr = *node.as_array();
      ParamArray out;
      out.reserve(arr.size());
      for (const toml::node& e : arr) out.push_back(value_of(e));
      return ParamValue(std::move(out));
    }
    case toml::node_type::table:
      return ParamValue(table_of(*node.as_table()));
    case toml::node_type::none:
      break;
  }
  return ParamValue(ParamTable{});  // the parser makes no node without a kind
}

ParamTable table_of(const toml::table& table) {
  ParamTable out;
  // toml++ iterates a table in sorted key order, so each new key is expected at the end; the hint
  // is for speed only.
  for (const auto& [key, value] : table) out.emplace_hint(out.end(), key.str(), value_of(value));
  return out;
}

}  // namespace

std::expected<ParamTable, std::string> parse_toml_table(std::string_view text,
                                                        std::string_view source) {
  try {
    return table_of(toml::parse(text, source));
  } catch (const toml::parse_error& e) {
    // Only parse errors become the error value; others, such as a failed allocation, propagate to
    // the caller.
    return std::unexpected(fmt::format("{} (line {}, column {})", e.description(),
                                       e.source().begin.line, e.source().begin.column));
  }
}

}  // namespace kivo::core::payload
