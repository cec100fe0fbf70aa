#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/payload/errors.hpp"
#include "core/payload/types.hpp"

/// Reader of record JSON: records in object or array form at every level,
/// strict JSON grammar, exact error texts with line and column.
namespace kivo::core::payload {

template <class T>
using JsonResult = std::expected<T, JsonError>;

/// A field that takes any JSON value: its text as it stood in the input,
/// checked for well-formedness, not interpreted.
struct RawJson {
  std::string text;

  friend bool operator==(const RawJson&, const RawJson&) = default;
};

/// Cursor over one JSON text. Holds a borrowed view of the input for its
/// lifetime. The type-independent parts live here; `json_read` drives them.
class JsonReader {
 public:
  /// Levels of arrays and objects a record text may nest.
  static constexpr int kRecordMaxDepth = 127;

  /// `max_depth`: the deepest nesting accepted; entering one level more
  /// fails with "recursion limit exceeded".
  explicit JsonReader(std::string_view in, int max_depth = kRecordMaxDepth)
      : in_(in), max_depth_(max_depth) {}

  /// Skips whitespace; the next byte, or -1 at the end of the input.
  int peek();
  void bump() { ++pos_; }

  /// An error at the byte under the cursor (or at the end of the input).
  JsonError error(std::string msg) const { return error_at(pos_, std::move(msg)); }
  /// An error at the last byte consumed.
  JsonError error_back(std::string msg) const {
    return error_at(pos_ == 0 ? 0 : pos_ - 1, std::move(msg));
  }
  JsonError error_at(std::size_t index, std::string msg) const;

  /// "invalid type: {}, expected {}" for the value under the cursor, which
  /// is consumed when it is a scalar; malformed text gives its syntax error.
  JsonError type_error(std::string_view expected);

  [[nodiscard]] JsonResult<void> read_bool(bool& out);
  [[nodiscard]] JsonResult<void> read_string(std::string& out);
  [[nodiscard]] JsonResult<void> read_u64(std::uint64_t& out, std::uint64_t max,
                                          std::string_view expected);
  [[nodiscard]] JsonResult<void> read_i64(std::int64_t& out, std::int64_t min, std::int64_t max,
                                          std::string_view expected);
  [[nodiscard]] JsonResult<void> read_f32(float& out);
  [[nodiscard]] JsonResult<void> read_f64(double& out);
  /// A number kept as its decimal text (a view of the input), for readers
  /// that decide its type later.
  [[nodiscard]] JsonResult<std::string_view> read_number_text();
  /// `null` (true) or anything else left unread (false).
  [[nodiscard]] JsonResult<bool> read_null();

  /// Enters a JSON array or fails with the type error naming `expected`.
  [[nodiscard]] JsonResult<void> begin_array(std::string_view expected);
  /// Whether another element follows; consumes the separator, and the
  /// closing bracket (leaving the level) when none follows.
  [[nodiscard]] JsonResult<bool> array_next(bool first);
  /// After the last element a fixed-size reader wants: the closing bracket
  /// or "trailing characters".
  [[nodiscard]] JsonResult<void> array_end();

  /// Enters a JSON object or fails with the type error naming `expected`;
  /// its keys then come from `object_next_key`.
  [[nodiscard]] JsonResult<void> begin_object(std::string_view expected);

  enum class Shape : std::uint8_t { Object, Array };
  /// Enters a record in either form, or fails with the type error naming
  /// `expected` ("struct X").
  [[nodiscard]] JsonResult<Shape> begin_record(std::string_view expected);
  /// The next key of an object (in `scratch` or the input), or none after
  /// the closing brace, which is consumed (leaving the level).
  [[nodiscard]] JsonResult<std::optional<std::string_view>> object_next_key(bool first,
                                                                            std::string& scratch);
  [[nodiscard]] JsonResult<void> object_colon();

  /// Reads and drops one well-formed value of any depth, without recursion.
  [[nodiscard]] JsonResult<void> skip_value();
  /// Reads one well-formed value and gives its text.
  [[nodiscard]] JsonResult<std::string_view> raw_value();
  /// Only whitespace may follow the value.
  [[nodiscard]] JsonResult<void> finish();

 private:
  struct Number {
    std::string_view text;
    bool integral = false;
  };
  [[nodiscard]] JsonResult<Number> scan_number();
  [[nodiscard]] JsonResult<void> scan_ident(std::string_view word);
  /// At an opening quote: the decoded string, a view of the input when it
  /// holds no escape; `out` null only validates.
  [[nodiscard]] JsonResult<std::string_view> scan_string(std::string* scratch);
  [[nodiscard]] JsonResult<void> enter();
  [[nodiscard]] JsonResult<double> number_as_f64(const Number& n);
  [[nodiscard]] JsonResult<std::string> describe_number(const Number& n);

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
};

std::string invalid_length_text(std::size_t count, std::string_view expected);
std::string duplicate_field_text(std::string_view field);
std::string missing_field_text(std::string_view field);
std::string unknown_variant_text(std::string_view name, const std::string_view* variants,
                                 std::size_t count);

namespace json_detail {

/// "an array of length N", built at compile time.
template <std::size_t N>
struct ArrayText {
  static constexpr auto kData = [] {
    std::array<char, 48> buf{};
    std::size_t i = 0;
    for (char c : std::string_view("an array of length ")) buf[i++] = c;
    char digits[24];
    std::size_t n = 0;
    std::size_t v = N;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n != 0) buf[i++] = digits[--n];
    return std::pair{buf, i};
  }();
  static constexpr std::string_view kText{kData.first.data(), kData.second};
};

template <Record T>
constexpr auto field_names() {
  std::array<std::string_view, schema::field_count<T>> names{};
  std::size_t i = 0;
  schema::for_each_field<T>([&](const auto& fd) { names[i++] = fd.name; });
  return names;
}

/// Whether field `index` has a default and so may be absent.
template <Record T>
constexpr bool field_has_default(std::size_t index) {
  bool out = false;
  std::size_t i = 0;
  schema::for_each_field<T>([&](const auto& fd) {
    if (i++ == index) out = !fd.default_json.empty();
  });
  return out;
}

/// The field index an alias stands for, or `count` when `key` is none.
/// Records may list `aliases`: {alias, field index} pairs.
template <Record T>
std::size_t alias_index(std::string_view key, std::size_t count) {
  if constexpr (requires { RecordTraits<T>::aliases; }) {
    for (const auto& [alias, index] : RecordTraits<T>::aliases) {
      if (alias == key) return index;
    }
  }
  return count;
}

/// Calls `f` with the descriptor of field `index`.
template <Record T, class F>
void with_field(std::size_t index, F&& f) {
  std::size_t i = 0;
  std::apply([&](const auto&... fd) { (void)((i++ == index ? (f(fd), true) : false) || ...); },
             RecordTraits<T>::fields);
}

}  // namespace json_detail

/// Reads one value of T at the cursor into `out`.
template <class T>
[[nodiscard]] JsonResult<void> json_read(JsonReader& r, T& out);

namespace json_detail {

/// A unit enum by its variant's name.
template <UnitEnum T>
[[nodiscard]] JsonResult<void> read_enum(JsonReader& r, T& out) {
  std::string name;
  KIVO_TRY(r.read_string(name));
  for (const auto& [e, n] : schema::EnumTraits<T>::variants) {
    if (n == name) {
      out = e;
      return {};
    }
  }
  std::array<std::string_view, schema::EnumTraits<T>::variants.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    names[i] = schema::EnumTraits<T>::variants[i].second;
  }
  return std::unexpected(r.error_back(unknown_variant_text(name, names.data(), names.size())));
}

/// A record, from an array of its fields in order or an object by name.
template <Record T>
[[nodiscard]] JsonResult<void> read_record(JsonReader& r, T& out) {
  using Traits = RecordTraits<T>;
  constexpr std::size_t kN = schema::field_count<T>;
  auto shape = KIVO_TRY(r.begin_record(Traits::json_name));
  // A record whose document defaults differ from its members' own
  // initialisers starts from its `initial()`.
  if constexpr (requires { Traits::initial(); }) out = Traits::initial();
  JsonResult<void> res;
  if (shape == JsonReader::Shape::Array) {
    // Elements in field order; once they run out, a field with a default
    // keeps it and the first one without fails.
    bool ended = false;
    for (std::size_t i = 0; i < kN; ++i) {
      if (!ended) ended = !KIVO_TRY(r.array_next(i == 0));
      if (ended) {
        if (json_detail::field_has_default<T>(i)) continue;
        return std::unexpected(r.error_back(invalid_length_text(i, Traits::struct_len_text)));
      }
      json_detail::with_field<T>(i, [&](const auto& fd) { res = json_read(r, out.*(fd.member)); });
      if (!res) return res;
    }
    if (ended) return {};
    return r.array_end();
  }
  static constexpr auto kNames = json_detail::field_names<T>();
  std::array<bool, kN> seen{};
  std::string scratch;
  for (bool first = true;; first = false) {
    auto key = KIVO_TRY(r.object_next_key(first, scratch));
    if (!key) break;
    std::size_t i = 0;
    while (i < kN && kNames[i] != *key) ++i;
    if (i == kN) i = json_detail::alias_index<T>(*key, kN);
    if (i == kN) {
      KIVO_TRY(r.object_colon());
      KIVO_TRY(r.skip_value());
      continue;
    }
    // Refused at the key, before its value is read.
    if (seen[i]) return std::unexpected(r.error_back(duplicate_field_text(kNames[i])));
    seen[i] = true;
    KIVO_TRY(r.object_colon());
    json_detail::with_field<T>(i, [&](const auto& fd) { res = json_read(r, out.*(fd.member)); });
    if (!res) return res;
  }
  for (std::size_t i = 0; i < kN; ++i) {
    if (!seen[i] && !json_detail::field_has_default<T>(i)) {
      return std::unexpected(r.error_back(missing_field_text(kNames[i])));
    }
  }
  return {};
}

}  // namespace json_detail

/// Reads one value of T at the cursor into `out`.
template <class T>
[[nodiscard]] JsonResult<void> json_read(JsonReader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(out);
  } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
    std::uint64_t v = 0;
    KIVO_TRY(r.read_u64(v, std::numeric_limits<T>::max(), scalar_name<T>()));
    out = static_cast<T>(v);
    return {};
  } else if constexpr (Integer<T>) {
    std::int64_t v = 0;
    KIVO_TRY(r.read_i64(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                        scalar_name<T>()));
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_same_v<T, float>) {
    return r.read_f32(out);
  } else if constexpr (std::is_same_v<T, double>) {
    return r.read_f64(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string(out);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out.text = std::string(KIVO_TRY(r.raw_value()));
    return {};
  } else if constexpr (schema::is_vector<T>::value) {
    KIVO_TRY(r.begin_array("a sequence"));
    out.clear();
    for (bool first = true; KIVO_TRY(r.array_next(first)); first = false) {
      KIVO_TRY(json_read(r, out.emplace_back()));
    }
    return {};
  } else if constexpr (schema::is_std_array<T>::value) {
    constexpr std::string_view kExpected = json_detail::ArrayText<std::tuple_size_v<T>>::kText;
    KIVO_TRY(r.begin_array(kExpected));
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!KIVO_TRY(r.array_next(i == 0))) {
        return std::unexpected(r.error_back(invalid_length_text(i, kExpected)));
      }
      KIVO_TRY(json_read(r, out[i]));
    }
    return r.array_end();
  } else if constexpr (schema::is_optional<T>::value) {
    if (KIVO_TRY(r.read_null())) {
      out.reset();
      return {};
    }
    return json_read(r, out.emplace());
  } else if constexpr (UnitEnum<T>) {
    return json_detail::read_enum(r, out);
  } else if constexpr (Record<T>) {
    return json_detail::read_record(r, out);
  } else {
    static_assert(sizeof(T) == 0, "not a payload type");
  }
}

/// Reads a whole JSON payload: one value, then only whitespace.
template <class T>
[[nodiscard]] JsonResult<T> json_decode(std::string_view text) {
  JsonReader r(text);
  T value{};
  KIVO_TRY(json_read(r, value));
  KIVO_TRY(r.finish());
  return value;
}

}  // namespace kivo::core::payload
