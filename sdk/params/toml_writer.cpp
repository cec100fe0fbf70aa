/*
 * Turns a parameter table into TOML text that reads back to the same values. A recursive walk
 * writes the plain entries of a table first and then its sub-tables and arrays of tables under
 * headers, carrying the current key path along to build those headers. Values inside arrays and
 * inline tables go through a second recursion that stays on one line. Text and keys are checked
 * for UTF-8 on the way, and the first error ends the whole write.
 */
#include "sdk/params/toml_writer.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/num_text.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace kivo::sdk::toml_writer {

using core::payload::ParamTable;
using core::payload::ParamType;
using core::payload::ParamValue;

std::string WriteError::message() const {
  switch (kind) {
    case Kind::TextNotUtf8: return "text is not valid UTF-8";
    case Kind::KeyNotUtf8: return "key is not valid UTF-8";
  }
  return {};
}

namespace {

using Text = std::expected<std::string, WriteError>;

// The empty key is not bare and has to be written as "".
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
    // With a signed char, the bytes of é or 日 would be negative, fall below 0x20 and be escaped
    // one by one.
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
  // -0.0 compares equal to 0, so the sign has to be read from its bit.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Floats stay floats: a whole number gets ".0"; very large or small ones
  // take the exponent form, which TOML also reads as a float.
  int exponent = base::num::shortest_digits(v).exponent;
  // For example 1.5e-7 and 1e300 are written with an exponent, while 0.15 is written plainly.
  if (exponent < -5 || exponent >= 16) return base::num::exp_shortest(v);
  std::string s = base::num::plain(v);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// key() escapes but does not validate, so keys from a table pass through here first.
Text checked_key(std::string_view k) {
  if (!base::is_valid_utf8(k)) return std::unexpected(WriteError{WriteError::Kind::KeyNotUtf8});
  return key(k);
}

bool is_array_of_tables(const ParamValue& node) {
  const auto* arr = node.as_array();
  // An empty array has no element to carry a [[header]], so treating it as a section would lose
  // the key; it is written as `key = []` instead.
  if (arr == nullptr || arr->empty()) return false;
  for (const ParamValue& e : *arr) {
    if (!e.is_table()) return false;
  }
  return true;
}

// Entries that a header introduces rather than `key = value`.
bool is_section(const ParamValue& node) { return node.is_table() || is_array_of_tables(node); }

// `pretty` affects only an array passed in directly; nested values are requested with false and
// stay on one line.
Text value_text(const ParamValue& value, bool pretty) {
  switch (value.type()) {
    case ParamType::String:
      return quoted(*value.as_string());
    case ParamType::Integer:
      return fmt::format("{}", *value.as_integer());
    case ParamType::Float:
      return float_text(*value.as_floating_point());
    case ParamType::Boolean:
      return std::string(*value.as_boolean() ? "true" : "false");
    case ParamType::Date:
      return core::payload::date_text(*value.as_date());
    case ParamType::Time:
      return core::payload::time_text(*value.as_time());
    case ParamType::DateTime:
      return core::payload::date_time_text(*value.as_date_time());
    case ParamType::Array: {
      const auto& arr = *value.as_array();
      std::vector<std::string> items;
      for (const auto& item : arr) items.push_back(KIVO_TRY(value_text(item, false)));
      // One item per line, each with a comma; TOML permits the comma after the last item of an
      // array.
      if (pretty && items.size() > 1) {
        std::string out = "[\n";
        for (const auto& item : items) out += "    " + item + ",\n";
        return out + "]";
      }
      return "[" + fmt::format("{}", fmt::join(items, ", ")) + "]";
    }
    case ParamType::Table: {
      const auto& tbl = *value.as_table();
      if (tbl.empty()) return std::string("{}");
      std::vector<std::string> items;
      for (const auto& [k, v] : tbl) {
        items.push_back(KIVO_TRY(checked_key(k)) + " = " + KIVO_TRY(value_text(v, false)));
      }
      return "{ " + fmt::format("{}", fmt::join(items, ", ")) + " }";
    }
  }
  return std::string();
}

// Quotes each key separately, so the key `a.b` under x gives x."a.b" and its dot is not read as a
// separator.
std::string header_path(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i != 0) out += '.';
    out += key(path[i]);
  }
  return out;
}

// Puts a blank line before the header unless it opens the document.
void start_section(std::string& out, std::string header) {
  if (!out.empty()) out += '\n';
  out += header;
  out += '\n';
}

// `path` holds the keys leading to `tbl`, and each key added for a sub-section is taken off again
// before the next one.
std::expected<void, WriteError> write_body(std::string& out, const ParamTable& tbl,
                                            std::vector<std::string>& path) {
  // Plain entries must come before any sub-section: TOML assigns a `key = value` line to the
  // latest header, so one written later would land in the wrong table.
  for (const auto& [k, v] : tbl) {
    if (is_section(v)) continue;
    out += KIVO_TRY(checked_key(k)) + " = " + KIVO_TRY(value_text(v, true)) + "\n";
  }
  for (const auto& [k, v] : tbl) {
    if (!is_section(v)) continue;
    // Validates the key before it enters `path`, because header_path() has no way to report an
    // error.
    KIVO_TRY(checked_key(k));
    path.emplace_back(k);
    if (const auto* sub = v.as_table()) {
      // A table holding only sections is made by their headers; an empty
      // one or one with plain keys needs its own.
      bool implicit = !sub->empty();
      // For a = { b = { x = 1 } } only [a.b] is written; with a plain y beside b, [a] comes first
      // to hold y.
      for (const auto& [sk, sv] : *sub) implicit = implicit && is_section(sv);
      if (!implicit) start_section(out, "[" + header_path(path) + "]");
      KIVO_TRY(write_body(out, *sub, path));
    } else {
      for (const auto& item : *v.as_array()) {
        // Every element gets its header, even an empty one, so the number of elements survives.
        // Sub-sections written after it belong to this latest element.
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

// Gives one line at any depth, as arrays are not spread out here.
Text inline_value(const ParamValue& value) { return value_text(value, false); }

// On an error the text written so far is discarded and only the error is returned.
Text document(const ParamTable& table) {
  std::string out;
  std::vector<std::string> path;
  KIVO_TRY(write_body(out, table, path));
  return out;
}

}  // namespace kivo::sdk::toml_writer
