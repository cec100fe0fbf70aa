#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/payload/errors.hpp"

/// Untyped JSON values of resources and streams whose payload format is JSON.
/// Numbers keep their decimal text, so the conversion to Python decides the
/// type without an earlier rounding; objects are kept sorted by key.
namespace kivo::python {

/// One JSON value, owned whole (arrays and objects hold their members by
/// value); made on any thread, converted to Python under the interpreter lock.
struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  // Not a std::pair: a pair may not hold a type still being defined.
  struct Member;

  Kind kind = Kind::Null;
  bool boolean = false;
  /// The number's decimal text, or the string's UTF-8 bytes.
  std::string text;
  std::vector<JsonValue> items;
  /// Sorted by key in ascending byte order, keys unique.
  std::vector<Member> members;

  static JsonValue null();
  static JsonValue from_bool(bool b);
  static JsonValue number(std::string text);
  static JsonValue string(std::string text);
  static JsonValue array(std::vector<JsonValue> items);
  static JsonValue object();

  /// Inserts in key order; a repeated key replaces the earlier value.
  void set_member(std::string key, JsonValue value);
};

struct JsonValue::Member {
  std::string first;
  JsonValue second;
};

inline JsonValue JsonValue::null() { return {}; }

/// Deepest nesting of arrays and objects a text may have.
inline constexpr int kJsonMaxDepth = 128;

/// Reads exactly one JSON value, whitespace allowed around it. The error
/// names line and column ("{} at line {} column {}").
[[nodiscard]] std::expected<JsonValue, core::payload::JsonError> parse_json(std::string_view text);

/// Compact text: no whitespace, members in key order, numbers as kept.
std::string write_json(const JsonValue& value);

/// The number text of a double: shortest round-trip digits, fixed notation
/// with a fraction for decimal exponents -5..15 ("1.0", "0.001"), otherwise
/// exponent notation without a plus sign ("1e300", "1.5e-7"). Not for NaN or
/// infinities.
std::string json_double_text(double value);

}  // namespace kivo::python
