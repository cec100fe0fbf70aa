/*
 * Copies and compares TOML nodes whose concrete kind is known only at run time, which gives
 * TomlValue its deep copies and its equality. Both functions dispatch on the node's kind, and
 * comparison recurses through tables and arrays.
 */
#include "sdk/params/toml_value.hpp"

namespace kivo::sdk {

std::unique_ptr<toml::node> clone_node(const toml::node& node) {
  return node.visit([](const auto& concrete) -> std::unique_ptr<toml::node> {
    // `concrete` arrives as a const reference to the real node class; stripping both qualifiers
    // names the class to copy-construct.
    return std::make_unique<std::remove_cvref_t<decltype(concrete)>>(concrete);
  });
}

bool values_equal(const toml::node& a, const toml::node& b) {
  // Integer 1 and float 1.0 therefore differ. The casts below also rely on this check, since they
  // give null for another kind.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const auto& ta = *a.as_table();
      const auto& tb = *b.as_table();
      if (ta.size() != tb.size()) return false;
      // toml++ keeps tables sorted by key, so equal tables line up entry by entry; the size check
      // above keeps `ib` from running past its end.
      for (auto ia = ta.begin(), ib = tb.begin(); ia != ta.end(); ++ia, ++ib) {
        if (ia->first.str() != ib->first.str() || !values_equal(ia->second, ib->second)) {
          return false;
        }
      }
      return true;
    }
    case toml::node_type::array: {
      const auto& xa = *a.as_array();
      const auto& xb = *b.as_array();
      if (xa.size() != xb.size()) return false;
      for (std::size_t i = 0; i < xa.size(); ++i) {
        if (!values_equal(xa[i], xb[i])) return false;
      }
      return true;
    }
    case toml::node_type::floating_point:
      // Plain numeric comparison: 0.0 equals -0.0.
      return a.as_floating_point()->get() == b.as_floating_point()->get();
    case toml::node_type::string:
      return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer:
      return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::boolean:
      return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date:
      return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time:
      return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time:
      return a.as_date_time()->get() == b.as_date_time()->get();
    case toml::node_type::none:
      return true;
  }
  return false;
}

}  // namespace kivo::sdk
