#include "sdk/params/toml_writer.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/num_text.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace kivo::sdk::toml_writer {

std::string WriteError::message() const {
  switch (kind) {
    case Kind::TextNotUtf8: return "text is not valid UTF-8";
    case Kind::KeyNotUtf8: return "key is not valid UTF-8";
    case Kind::NoTomlType: return "value has no TOML type";
  }
  return {};
}

namespace {

using Text = std::expected<std::string, WriteError>;

bool is_bare(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Text quoted(std::string_view s) {
  if (!base::is_valid_utf8(s)) return std::unexpected(WriteError{WriteError::Kind::TextNotUtf8});
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Floats stay floats: a whole number gets ".0"; very large or small ones
  // take the exponent form, which TOML also reads as a float.
  int exponent = base::num::shortest_digits(v).exponent;
  if (exponent < -5 || exponent >= 16) return base::num::exp_shortest(v);
  std::string s = base::num::plain(v);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string date_text(const toml::date& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string time_text(const toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out;
}

std::string date_time_text(const toml::date_time& dt) {
  std::string out = date_text(dt.date) + "T" + time_text(dt.time);
  if (dt.offset) {
    int minutes = dt.offset->minutes;
    if (minutes == 0) {
      out += "Z";
    } else {
      char sign = minutes < 0 ? '-' : '+';
      minutes = std::abs(minutes);
      out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
    }
  }
  return out;
}

Text checked_key(std::string_view k) {
  if (!base::is_valid_utf8(k)) return std::unexpected(WriteError{WriteError::Kind::KeyNotUtf8});
  return key(k);
}

bool is_array_of_tables(const toml::node& node) {
  const auto* arr = node.as_array();
  return arr != nullptr && !arr->empty() && arr->is_array_of_tables();
}

// Entries that a header introduces rather than `key = value`.
bool is_section(const toml::node& node) { return node.is_table() || is_array_of_tables(node); }

Text value_text(const toml::node& value, bool pretty) {
  switch (value.type()) {
    case toml::node_type::string:
      return quoted(value.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("{}", value.as_integer()->get());
    case toml::node_type::floating_point:
      return float_text(value.as_floating_point()->get());
    case toml::node_type::boolean:
      return std::string(value.as_boolean()->get() ? "true" : "false");
    case toml::node_type::date:
      return date_text(value.as_date()->get());
    case toml::node_type::time:
      return time_text(value.as_time()->get());
    case toml::node_type::date_time:
      return date_time_text(value.as_date_time()->get());
    case toml::node_type::array: {
      const auto& arr = *value.as_array();
      std::vector<std::string> items;
      for (const auto& item : arr) items.push_back(KIVO_TRY(value_text(item, false)));
      if (pretty && items.size() > 1) {
        std::string out = "[\n";
        for (const auto& item : items) out += "    " + item + ",\n";
        return out + "]";
      }
      return "[" + fmt::format("{}", fmt::join(items, ", ")) + "]";
    }
    case toml::node_type::table: {
      const auto& tbl = *value.as_table();
      if (tbl.empty()) return std::string("{}");
      std::vector<std::string> items;
      for (const auto& [k, v] : tbl) {
        items.push_back(KIVO_TRY(checked_key(k.str())) + " = " + KIVO_TRY(value_text(v, false)));
      }
      return "{ " + fmt::format("{}", fmt::join(items, ", ")) + " }";
    }
    case toml::node_type::none:
      break;
  }
  return std::unexpected(WriteError{WriteError::Kind::NoTomlType});
}

std::string header_path(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i != 0) out += '.';
    out += key(path[i]);
  }
  return out;
}

void start_section(std::string& out, std::string header) {
  if (!out.empty()) out += '\n';
  out += header;
  out += '\n';
}

std::expected<void, WriteError> write_body(std::string& out, const toml::table& tbl,
                                            std::vector<std::string>& path) {
  for (const auto& [k, v] : tbl) {
    if (is_section(v)) continue;
    out += KIVO_TRY(checked_key(k.str())) + " = " + KIVO_TRY(value_text(v, true)) + "\n";
  }
  for (const auto& [k, v] : tbl) {
    if (!is_section(v)) continue;
    KIVO_TRY(checked_key(k.str()));
    path.emplace_back(k.str());
    if (const auto* sub = v.as_table()) {
      // A table holding only sections is made by their headers; an empty
      // one or one with plain keys needs its own.
      bool implicit = !sub->empty();
      for (const auto& [sk, sv] : *sub) implicit = implicit && is_section(sv);
      if (!implicit) start_section(out, "[" + header_path(path) + "]");
      KIVO_TRY(write_body(out, *sub, path));
    } else {
      for (const auto& item : *v.as_array()) {
        start_section(out, "[[" + header_path(path) + "]]");
        KIVO_TRY(write_body(out, *item.as_table(), path));
      }
    }
    path.pop_back();
  }
  return {};
}

}  // namespace

std::string key(std::string_view k) {
  if (is_bare(k)) return std::string(k);
  std::string out = "\"";
  for (char ch : k) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

Text inline_value(const toml::node& value) { return value_text(value, false); }

Text pretty_value(const toml::node& value) { return value_text(value, true); }

Text document(const toml::table& table) {
  std::string out;
  std::vector<std::string> path;
  KIVO_TRY(write_body(out, table, path));
  return out;
}

}  // namespace kivo::sdk::toml_writer
