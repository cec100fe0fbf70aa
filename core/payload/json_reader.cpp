/*
 * Reads JSON text on demand, with the caller asking for the type it expects next. The value
 * readers skip whitespace, look at one byte, scan a token and convert it; a mismatch goes to
 * type_error, which describes what was found. Containers are walked by the caller: a begin call,
 * then array_next or object_next_key (with object_colon before the value) until they report the
 * end, and finish after the outermost value. The position pos_ and the nesting count depth_ are
 * shared by these calls, so their order matters. Line and column are worked out when an error is
 * built.
 */
#include "core/payload/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/core.h>

#include "base/num_text.hpp"
#include "base/text.hpp"

namespace kivo::core::payload {

namespace {

// Input bytes are handed out as 0 to 255, so -1 cannot be mistaken for one.
constexpr int kEnd = -1;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Takes an int so that kEnd can be passed in directly; it simply is not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// A string quoted for an error text.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

/// Whether a decimal text out of a float's range is too large (not too
/// small): the sign of its decimal exponent decides, as only the extremes
/// of the range get here.
bool decimal_overflows(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  long exp10 = 0;
  bool seen_nonzero = false;
  long int_digits = 0;
  long leading_frac_zeros = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0') seen_nonzero = true;
    // Counts from the first non-zero digit on, so the 0 of 0.5 adds nothing.
    if (seen_nonzero) ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      // Zeros count here only while no non-zero digit has been seen: two for 0.001, none for
      // 10.05.
      if (!seen_nonzero && text[i] == '0') ++leading_frac_zeros;
      if (text[i] != '0') seen_nonzero = true;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // The exponent stops growing once it reaches 100000, so a very long run of digits cannot
      // overflow the long.
      if (exp10 < 100000) exp10 = exp10 * 10 + (text[i] - '0');
    }
    if (neg) exp10 = -exp10;
  }
  // This is the power of ten of the first non-zero digit. For 123e400 it is 3 - 1 + 400 = 402, too
  // large; for 0.001e-400 it is -2 - 1 - 400 = -403, too small.
  long magnitude = int_digits > 0 ? int_digits - 1 + exp10 : -leading_frac_zeros - 1 + exp10;
  return magnitude >= 0;
}

// Converts a number text that scan_number has already accepted, so it is not empty and front is
// valid. The result is written to out only on success. The limits are those of F: 1e39 is refused
// as a float but fits a double.
template <class F>
JsonResult<void> parse_float(JsonReader& r, std::string_view text, F& out) {
  F v{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    if (decimal_overflows(text)) return std::unexpected(r.error_back("number out of range"));
    // A number too small for F becomes zero with its sign kept, so -1e-400 reads as -0.0 and is
    // not an error.
    v = text.front() == '-' ? -F{0} : F{0};
  } else if (res.ec != std::errc{} || std::isinf(v)) {
    return std::unexpected(r.error_back("number out of range"));
  }
  out = v;
  return {};
}

}  // namespace

std::string JsonError::message() const {
  return fmt::format("{} at line {} column {}", msg, line, column);
}

std::string invalid_length_text(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}
std::string duplicate_field_text(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}
std::string missing_field_text(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}
// Lists the variants in the order given, as in: unknown variant `x`, expected one of `a`, `b`.
std::string unknown_variant_text(std::string_view name, const std::string_view* variants,
                                 std::size_t count) {
  std::string out = fmt::format("unknown variant `{}`, expected one of ", name);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", variants[i]);
  }
  return out;
}

JsonError JsonReader::error_at(std::size_t index, std::string msg) const {
  // The index may lie at or past the end of the input, so the scan is clamped to the bytes that
  // exist.
  std::size_t end = std::min(index, in_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // The column counts the byte where the fault was found; at the end of the
  // input, the bytes of the last line.
  std::size_t column = index < in_.size() ? index - line_start + 1 : in_.size() - line_start;
  return JsonError{std::move(msg), line, column};
}

// Moves pos_ past whitespace but does not consume the byte it returns, so calling it again gives
// the same answer. The scan functions do not skip whitespace themselves and rely on this having
// been done.
int JsonReader::peek() {
  while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
  return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : kEnd;
}

// Counts one more open container. Each success is paid back by the call that consumes the closing
// bracket: array_next, array_end or object_next_key.
JsonResult<void> JsonReader::enter() {
  if (depth_ >= max_depth_) return std::unexpected(error("recursion limit exceeded"));
  ++depth_;
  return {};
}

// Compares the word from its first letter, which the caller has peeked but not consumed. On a
// mismatch pos_ stays on the wrong byte. What follows the word is left to the next call.
JsonResult<void> JsonReader::scan_ident(std::string_view word) {
  for (char c : word) {
    if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (in_[pos_] != c) return std::unexpected(error("expected ident"));
    ++pos_;
  }
  return {};
}

// Checks the JSON number grammar without converting, so that one text can later be read as an
// integer, a float or a double.
JsonResult<JsonReader::Number> JsonReader::scan_number() {
  std::size_t start = pos_;
  bool integral = true;
  // Unlike peek, this does not skip whitespace, which would let a number run across a gap.
  auto at = [&]() -> int {
    return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : kEnd;
  };
  if (at() == '-') ++pos_;
  if (at() == '0') {
    ++pos_;
    // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused.
    if (is_digit(at())) return std::unexpected(error("invalid number"));
  } else if (is_digit(at())) {
    while (is_digit(at())) ++pos_;
  } else {
    return std::unexpected(error("invalid number"));
  }
  if (at() == '.') {
    integral = false;
    ++pos_;
    if (!is_digit(at())) return std::unexpected(error("invalid number"));
    while (is_digit(at())) ++pos_;
  }
  if (at() == 'e' || at() == 'E') {
    integral = false;
    ++pos_;
    if (at() == '+' || at() == '-') ++pos_;
    if (!is_digit(at())) return std::unexpected(error("invalid number"));
    while (is_digit(at())) ++pos_;
  }
  // The text is a view into the input and includes the minus sign. A fraction or an exponent
  // clears integral, so 1e2 does not count as an integer even though its value is whole.
  return Number{in_.substr(start, pos_ - start), integral};
}

// Needs pos_ on the opening quote. Without escapes the result is a view into the input; with
// escapes the decoded text is built in scratch and the view points there, so it lasts until
// scratch changes. A null scratch means check only: an escaped string then gives an empty view.
JsonResult<std::string_view> JsonReader::scan_string(std::string* scratch) {
  ++pos_;  // opening quote
  // Start of the raw bytes not yet checked and copied; it moves to just after each escape.
  std::size_t run = pos_;
  bool escaped = false;
  if (scratch != nullptr) scratch->clear();
  // Checks the raw run as UTF-8 and appends it. A run ends at a backslash or a quote, which are
  // ASCII, so a valid multi-byte character is not cut in two.
  auto flush = [&](std::size_t to) -> JsonResult<void> {
    std::string_view part = in_.substr(run, to - run);
    if (!base::is_valid_utf8(part)) {
      return std::unexpected(error_at(to, "invalid unicode code point"));
    }
    if (scratch != nullptr) scratch->append(part);
    return {};
  };
  auto read_hex4 = [&]() -> JsonResult<std::uint32_t> {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
      int h = hex_value(in_[pos_]);
      if (h < 0) return std::unexpected(error("invalid escape"));
      // The first digit is the most significant: 00e9 gives 0xE9.
      v = (v << 4) | static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return v;
  };
  while (true) {
    if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      std::size_t end = pos_;
      ++pos_;
      if (!escaped) {
        std::string_view part = in_.substr(run, end - run);
        if (!base::is_valid_utf8(part)) {
          return std::unexpected(error_at(end, "invalid unicode code point"));
        }
        return part;
      }
      KIVO_TRY(flush(end));
      return scratch != nullptr ? std::string_view(*scratch) : std::string_view();
    }
    if (c < 0x20) {
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    escaped = true;
    // The text before the backslash has to be stored before the decoded character, or the two
    // would change places in scratch.
    KIVO_TRY(flush(pos_));
    ++pos_;
    if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
    // The escape letter is consumed before it is judged, which is why the default case reports
    // with error_back.
    char e = in_[pos_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return std::unexpected(error_back("invalid escape"));
    }
    if (e != 'u') {
      if (scratch != nullptr) *scratch += simple;
    } else {
      std::uint32_t cp = KIVO_TRY(read_hex4());
      // A low surrogate is valid only as the second half of a pair, which is read further down, so
      // one met here is refused.
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return std::unexpected(error_back("lone leading surrogate in hex escape"));
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
          if (pos_ >= in_.size()) return std::unexpected(error("EOF while parsing a string"));
          return std::unexpected(error("unexpected end of hex escape"));
        }
        pos_ += 2;
        std::uint32_t lo = KIVO_TRY(read_hex4());
        if (lo < 0xDC00 || lo > 0xDFFF) {
          return std::unexpected(error_back("lone leading surrogate in hex escape"));
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      if (scratch != nullptr) base::append_utf8(*scratch, cp);
    }
    run = pos_;
  }
}

JsonResult<double> JsonReader::number_as_f64(const Number& n) {
  double v = 0;
  KIVO_TRY(parse_float(*this, n.text, v));
  return v;
}

// Words a number for an error text. An integer that does not fit 64 bits, such as
// 18446744073709551616, is described as floating point, and one outside the range of a double
// returns its own range error.
JsonResult<std::string> JsonReader::describe_number(const Number& n) {
  if (n.integral) {
    if (n.text.front() == '-') {
      std::int64_t v = 0;
      auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
      // "-0" is a floating-point value.
      if (res.ec == std::errc{} && v != 0) return fmt::format("integer `{}`", v);
    } else {
      std::uint64_t v = 0;
      auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
      if (res.ec == std::errc{}) return fmt::format("integer `{}`", v);
    }
  }
  double v = KIVO_TRY(number_as_f64(n));
  return fmt::format("floating point `{}`", base::num::json_float(v));
}

// Builds the error for a value of the wrong type. Scalars are scanned first so that their content
// can be quoted, and if that scan fails, its syntax error is returned instead. For an array or
// object just the opening bracket is looked at.
JsonError JsonReader::type_error(std::string_view expected) {
  auto make = [&](std::string_view found) {
    return error_back(fmt::format("invalid type: {}, expected {}", found, expected));
  };
  int c = peek();
  switch (c) {
    case kEnd:
      return error("EOF while parsing a value");
    case 'n':
      if (auto r = scan_ident("null"); !r) return r.error();
      return make("null");
    case 't':
      if (auto r = scan_ident("true"); !r) return r.error();
      return make("boolean `true`");
    case 'f':
      if (auto r = scan_ident("false"); !r) return r.error();
      return make("boolean `false`");
    case '"': {
      std::string scratch;
      auto s = scan_string(&scratch);
      if (!s) return s.error();
      return make("string " + quoted(*s));
    }
    case '[':
      return error(fmt::format("invalid type: sequence, expected {}", expected));
    case '{':
      return error(fmt::format("invalid type: map, expected {}", expected));
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    auto n = scan_number();
    if (!n) return n.error();
    auto d = describe_number(*n);
    if (!d) return d.error();
    return make(*d);
  }
  return error("expected value");
}

JsonResult<void> JsonReader::read_bool(bool& out) {
  int c = peek();
  if (c == 't') {
    KIVO_TRY(scan_ident("true"));
    out = true;
    return {};
  }
  if (c == 'f') {
    KIVO_TRY(scan_ident("false"));
    out = false;
    return {};
  }
  return std::unexpected(type_error("a boolean"));
}

JsonResult<void> JsonReader::read_string(std::string& out) {
  if (peek() != '"') return std::unexpected(type_error("a string"));
  std::string scratch;
  auto s = KIVO_TRY(scan_string(&scratch));
  // Equal pointers mean that the string had escapes and was built in scratch, which can be moved.
  // Otherwise the view points into the input and is copied, so out does not depend on the input's
  // lifetime.
  if (s.data() == scratch.data()) {
    out = std::move(scratch);
  } else {
    out.assign(s);
  }
  return {};
}

// The max argument lets one function serve narrower types: with max 255, 300 is an invalid value.
// A negative integer is an invalid value too, while fractions, exponents, -0 and integers beyond
// 64 bits end up as an invalid type.
JsonResult<void> JsonReader::read_u64(std::uint64_t& out, std::uint64_t max,
                                      std::string_view expected) {
  int c = peek();
  if (c != '-' && !is_digit(c)) return std::unexpected(type_error(expected));
  auto n = KIVO_TRY(scan_number());
  if (n.integral) {
    if (n.text.front() == '-') {
      std::int64_t v = 0;
      auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
      if (res.ec == std::errc{} && v != 0) {
        return std::unexpected(
            error_back(fmt::format("invalid value: integer `{}`, expected {}", v, expected)));
      }
    } else {
      std::uint64_t v = 0;
      auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
      if (res.ec == std::errc{}) {
        if (v > max) {
          return std::unexpected(
              error_back(fmt::format("invalid value: integer `{}`, expected {}", v, expected)));
        }
        out = v;
        return {};
      }
    }
  }
  auto d = KIVO_TRY(describe_number(n));
  return std::unexpected(error_back(fmt::format("invalid type: {}, expected {}", d, expected)));
}

// The max must not be negative, as it is compared after a cast to unsigned. With bounds -128 and
// 127, both -129 and 128 are refused as invalid values.
JsonResult<void> JsonReader::read_i64(std::int64_t& out, std::int64_t min, std::int64_t max,
                                      std::string_view expected) {
  int c = peek();
  if (c != '-' && !is_digit(c)) return std::unexpected(type_error(expected));
  auto n = KIVO_TRY(scan_number());
  if (n.integral) {
    if (n.text.front() == '-') {
      std::int64_t v = 0;
      auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
      if (res.ec == std::errc{} && v != 0) {
        if (v < min) {
          return std::unexpected(
              error_back(fmt::format("invalid value: integer `{}`, expected {}", v, expected)));
        }
        out = v;
        return {};
      }
    } else {
      // Parsed as unsigned so that 9223372036854775808, one past the signed range, is still
      // reported as an integer of invalid value and not as a float.
      std::uint64_t v = 0;
      auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
      if (res.ec == std::errc{}) {
        if (v > static_cast<std::uint64_t>(max)) {
          return std::unexpected(
              error_back(fmt::format("invalid value: integer `{}`, expected {}", v, expected)));
        }
        out = static_cast<std::int64_t>(v);
        return {};
      }
    }
  }
  auto d = KIVO_TRY(describe_number(n));
  return std::unexpected(error_back(fmt::format("invalid type: {}, expected {}", d, expected)));
}

JsonResult<void> JsonReader::read_f32(float& out) {
  int c = peek();
  if (c != '-' && !is_digit(c)) return std::unexpected(type_error("f32"));
  auto n = KIVO_TRY(scan_number());
  // Straight from the decimal text to the nearest float: no double rounding.
  return parse_float(*this, n.text, out);
}

JsonResult<void> JsonReader::read_f64(double& out) {
  int c = peek();
  if (c != '-' && !is_digit(c)) return std::unexpected(type_error("f64"));
  auto n = KIVO_TRY(scan_number());
  return parse_float(*this, n.text, out);
}

// Returns the number as written, a view into the input, with no conversion or range check.
JsonResult<std::string_view> JsonReader::read_number_text() {
  int c = peek();
  if (c != '-' && !is_digit(c)) return std::unexpected(type_error("a number"));
  auto n = KIVO_TRY(scan_number());
  return n.text;
}

// A false result consumes nothing but whitespace, so the caller can go on to read the real value.
// A word that starts with n but is not null is an error.
JsonResult<bool> JsonReader::read_null() {
  if (peek() != 'n') return false;
  KIVO_TRY(scan_ident("null"));
  return true;
}

JsonResult<void> JsonReader::begin_array(std::string_view expected) {
  if (peek() != '[') return std::unexpected(type_error(expected));
  // Entered before the bracket is consumed, so a depth error is raised with pos_ still on it.
  KIVO_TRY(enter());
  ++pos_;
  return {};
}

// Call with first set before the first element and cleared afterwards. For [1,2] it returns true,
// then true past the comma, then false past the bracket. False means that the array is already
// closed, so array_end must not follow.
JsonResult<bool> JsonReader::array_next(bool first) {
  int c = peek();
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (c == kEnd) return std::unexpected(error("EOF while parsing a list"));
  if (first) return true;
  if (c != ',') return std::unexpected(error("expected `,` or `]`"));
  ++pos_;
  if (peek() == ']') return std::unexpected(error("trailing comma"));
  return true;
}

// Closes an array after the caller has read a fixed number of elements. If two were wanted,
// [1,2,3] fails with trailing characters and [1,2,] with trailing comma.
JsonResult<void> JsonReader::array_end() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c == kEnd) return std::unexpected(error("EOF while parsing a list"));
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return std::unexpected(error("trailing comma"));
  }
  return std::unexpected(error("trailing characters"));
}

JsonResult<void> JsonReader::begin_object(std::string_view expected) {
  if (peek() != '{') return std::unexpected(type_error(expected));
  KIVO_TRY(enter());
  ++pos_;
  return {};
}

// Accepts a record as an object or as an array and tells the caller which, so that it goes on with
// the matching calls. Both shapes take one level of depth.
JsonResult<JsonReader::Shape> JsonReader::begin_record(std::string_view expected) {
  int c = peek();
  if (c != '{' && c != '[') return std::unexpected(type_error(expected));
  KIVO_TRY(enter());
  ++pos_;
  return c == '{' ? Shape::Object : Shape::Array;
}

// The returned key may point into scratch, so it must be used or copied before scratch is reused.
// The caller goes on with object_colon and then reads the value.
JsonResult<std::optional<std::string_view>> JsonReader::object_next_key(bool first,
                                                                        std::string& scratch) {
  int c = peek();
  if (c == '}') {
    ++pos_;
    --depth_;
    return std::nullopt;
  }
  if (c == kEnd) return std::unexpected(error("EOF while parsing an object"));
  if (!first) {
    if (c != ',') return std::unexpected(error("expected `,` or `}`"));
    ++pos_;
    c = peek();
    if (c == '}') return std::unexpected(error("trailing comma"));
    if (c == kEnd) return std::unexpected(error("EOF while parsing an object"));
  }
  if (c != '"') return std::unexpected(error("key must be a string"));
  return KIVO_TRY(scan_string(&scratch));
}

JsonResult<void> JsonReader::object_colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c == kEnd) return std::unexpected(error("EOF while parsing an object"));
  return std::unexpected(error("expected `:`"));
}

// Checks the syntax of one value and passes over it. For {"a":[1,2]} the brace and then the
// bracket are pushed, the comma leads back to read 2, and the closers pop both. Nesting is tracked
// in open, not in depth_.
JsonResult<void> JsonReader::skip_value() {
  // Open containers, innermost last: '[' or '{'. Kept on the heap so that
  // any depth of nesting costs memory, not stack.
  std::string open;
  while (true) {
    // A value.
    int c = peek();
    switch (c) {
      case kEnd:
        return std::unexpected(error("EOF while parsing a value"));
      case '[':
        ++pos_;
        c = peek();
        if (c == ']') {
          ++pos_;
          // An empty array is a complete value, so it is not pushed and goes straight to the step
          // after a value.
          break;
        }
        if (c == kEnd) return std::unexpected(error("EOF while parsing a list"));
        open += '[';
        continue;
      case '{':
        ++pos_;
        c = peek();
        if (c == '}') {
          ++pos_;
          break;
        }
        if (c == kEnd) return std::unexpected(error("EOF while parsing an object"));
        if (c != '"') return std::unexpected(error("key must be a string"));
        KIVO_TRY(scan_string(nullptr));
        KIVO_TRY(object_colon());
        open += '{';
        continue;
      case '"':
        KIVO_TRY(scan_string(nullptr));
        break;
      case 't':
        KIVO_TRY(scan_ident("true"));
        break;
      case 'f':
        KIVO_TRY(scan_ident("false"));
        break;
      case 'n':
        KIVO_TRY(scan_ident("null"));
        break;
      default:
        if (c != '-' && !is_digit(c)) return std::unexpected(error("expected value"));
        // Only the grammar is checked, so 1e999 can be skipped although reading it as a double
        // fails.
        KIVO_TRY(scan_number());
        break;
    }
    // After a value: close containers until one continues.
    while (true) {
      // Returns before looking further, which leaves pos_ directly after the value; raw_value
      // relies on this.
      if (open.empty()) return {};
      c = peek();
      if (open.back() == '[') {
        if (c == ']') {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (c == kEnd) return std::unexpected(error("EOF while parsing a list"));
        if (c != ',') return std::unexpected(error("expected `,` or `]`"));
        ++pos_;
        if (peek() == ']') return std::unexpected(error("trailing comma"));
        break;
      }
      if (c == '}') {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c == kEnd) return std::unexpected(error("EOF while parsing an object"));
      if (c != ',') return std::unexpected(error("expected `,` or `}`"));
      ++pos_;
      c = peek();
      if (c == '}') return std::unexpected(error("trailing comma"));
      if (c == kEnd) return std::unexpected(error("EOF while parsing an object"));
      if (c != '"') return std::unexpected(error("key must be a string"));
      // The next key and colon are consumed here, so the outer loop resumes at a value in objects
      // just as in arrays.
      KIVO_TRY(scan_string(nullptr));
      KIVO_TRY(object_colon());
      break;
    }
  }
}

JsonResult<std::string_view> JsonReader::raw_value() {
  (void)peek();
  // Taken after peek, so leading whitespace is not part of the returned text, which is a view into
  // the input.
  const std::size_t start = pos_;
  KIVO_TRY(skip_value());
  return in_.substr(start, pos_ - start);
}

// Call after the outermost value: whitespace may remain, but another byte is an error.
JsonResult<void> JsonReader::finish() {
  if (peek() != kEnd) return std::unexpected(error("trailing characters"));
  return {};
}

}  // namespace kivo::core::payload
