/*
 * Splits log format strings into literal text and typed parameters, and renders argument values as
 * text under a display hint. parse_format does the splitting and leaves the part inside the braces
 * to the type and hint parsers; each resulting parameter carries the type and hint that rendering
 * works from. render sends integers, and the elements of byte arrays, through one integer
 * formatter and handles the other types itself. A type and hint that do not go together give
 * nullopt, not a fallback text. No state is kept between calls.
 */
#include "sdk/log/defmt_format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/num_text.hpp"
#include "base/text.hpp"

namespace kivo::sdk::log::defmt {

namespace {

// Tries the exact names first, then the two sized array forms. `length` is written only for the
// array forms; for the others the caller's value stays as it was.
std::optional<ArgType> parse_type(std::string_view t, std::size_t& length) {
  static constexpr std::array<std::pair<std::string_view, ArgType>, 21> kNames{{
      {"u8", ArgType::U8},      {"u16", ArgType::U16},      {"u32", ArgType::U32},
      {"u64", ArgType::U64},    {"u128", ArgType::Uint128}, {"usize", ArgType::Usize},
      {"i8", ArgType::I8},      {"i16", ArgType::I16},      {"i32", ArgType::I32},
      {"i64", ArgType::I64},    {"i128", ArgType::Int128},  {"isize", ArgType::Isize},
      {"f32", ArgType::F32},    {"f64", ArgType::F64},      {"bool", ArgType::Bool},
      {"char", ArgType::Char},  {"str", ArgType::Str},      {"istr", ArgType::Istr},
      {"[u8]", ArgType::Bytes}, {"?", ArgType::Format},     {"[?]", ArgType::FormatSlice},
  }};
  for (const auto& [name, type] : kNames) {
    if (t == name) return type;
  }
  // "[u8; N]" and "[?; N]"
  for (auto [prefix, type] : {std::pair{std::string_view("[u8;"), ArgType::ByteArray},
                              std::pair{std::string_view("[?;"), ArgType::FormatArray}}) {
    // The prefix and the closing bracket cannot overlap, so the length below cannot underflow. For
    // "[u8; 4]" it is 7 - 4 - 1 = 2, which leaves " 4" and, after the space is dropped, a length
    // of 4.
    if (t.starts_with(prefix) && t.ends_with("]")) {
      auto n = t.substr(prefix.size(), t.size() - prefix.size() - 1);
      while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
      std::size_t value = 0;
      auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
      // Comparing ptr with the end rejects trailing characters, as in "[u8; 4x]"; an empty count
      // fails in from_chars.
      if (ec != std::errc() || ptr != n.data() + n.size() || value > kMaxElements) {
        return std::nullopt;
      }
      length = value;
      return type;
    }
  }
  return std::nullopt;
}

// Reads an optional '#', then an optional width that starts with 0, then at most one letter.
// "#010x" gives alternate, width 10 and Hex, so 255 renders as "0x000000ff". Unknown hints give
// nullopt, while an empty one gives the default Hint.
std::optional<Hint> parse_hint(std::string_view h) {
  Hint hint;
  if (h.empty()) return hint;
  if (h == "a") return Hint{Hint::Kind::Ascii, false, false, 0, 0};
  if (h == "?") return Hint{Hint::Kind::Debug, false, false, 0, 0};
  if (h == "us") return Hint{Hint::Kind::Seconds, false, false, 0, 6};
  if (h == "ms") return Hint{Hint::Kind::Seconds, false, false, 0, 3};
  if (h.front() == '#') {
    hint.alternate = true;
    h.remove_prefix(1);
  }
  // A width without a leading zero is not accepted: "8x" skips this block and fails the
  // single-letter check below.
  if (!h.empty() && h.front() == '0') {
    std::size_t digits = 0;
    while (digits < h.size() && h[digits] >= '0' && h[digits] <= '9') ++digits;
    auto [ptr, ec] = std::from_chars(h.data(), h.data() + digits, hint.width);
    // The cap bounds how many zeros a format string can make pad() insert.
    if (ec != std::errc() || hint.width > 256) return std::nullopt;
    (void)ptr;
    h.remove_prefix(digits);
  }
  if (h.empty()) {
    // '#' only has meaning with a radix letter, so "#" and "#08" are rejected, while "08" alone is
    // a zero-padded decimal.
    if (hint.alternate) return std::nullopt;
    return hint;
  }
  if (h.size() != 1) return std::nullopt;
  switch (h.front()) {
    case 'x':
      hint.kind = Hint::Kind::Hex;
      return hint;
    case 'X':
      hint.kind = Hint::Kind::Hex;
      hint.upper = true;
      return hint;
    case 'b':
      hint.kind = Hint::Kind::Binary;
      return hint;
    case 'o':
      hint.kind = Hint::Kind::Octal;
      return hint;
    default:
      return std::nullopt;
  }
}

std::string u128_text(U128 v, unsigned base, bool upper) {
  // Without this case the loop would not run and zero would come out as an empty string.
  if (v == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (v != 0) {
    out += digits[static_cast<unsigned>(v % base)];
    v /= base;
  }
  // The digits were produced from the lowest up, so they are turned round here.
  std::reverse(out.begin(), out.end());
  return out;
}

// Two's complement bits of a signed value at its own width, for hex and
// binary hints (as Rust prints -1i8 with `:x` as "ff").
U128 width_bits(const Value& v) {
  // The cast sign-extends, so -1 becomes all ones; the masks below cut that down to the type's own
  // width. Isize is treated as 32 bits wide.
  auto raw = static_cast<U128>(v.i);
  switch (v.type) {
    case ArgType::I8:
      return raw & 0xFF;
    case ArgType::I16:
      return raw & 0xFFFF;
    case ArgType::I32:
    case ArgType::Isize:
      return raw & 0xFFFFFFFFu;
    case ArgType::I64:
      return raw & 0xFFFFFFFFFFFFFFFFull;
    default:
      return raw;
  }
}

// The width counts the prefix, and zeros go between prefix and digits: "5" with prefix "-" and
// width 4 gives "-005". Longer text is not cut.
std::string pad(std::string digits, std::string_view prefix, std::size_t width) {
  std::size_t used = prefix.size() + digits.size();
  if (width > used) digits.insert(0, width - used, '0');
  return std::string(prefix) + digits;
}

std::optional<std::string> integer_text(const Value& v, const Hint& h) {
  bool negative = is_signed(v.type) && v.i < 0;
  // The negation is done on the unsigned type, where wrap-around is defined, so even the lowest
  // signed value gets its right magnitude: -128 gives 128.
  U128 magnitude = is_signed(v.type)
                       ? (negative ? U128(0) - static_cast<U128>(v.i) : static_cast<U128>(v.i))
                       : v.u;
  // Decimal output uses sign and magnitude, while hex, binary and octal print the two's complement
  // bits without a sign.
  U128 bits = is_signed(v.type) ? width_bits(v) : v.u;
  switch (h.kind) {
    case Hint::Kind::None:
    case Hint::Kind::Debug: {
      std::string digits = u128_text(magnitude, 10, false);
      return pad(std::move(digits), negative ? "-" : "", h.width);
    }
    case Hint::Kind::Hex:
      return pad(u128_text(bits, 16, h.upper), h.alternate ? "0x" : "", h.width);
    case Hint::Kind::Binary:
      return pad(u128_text(bits, 2, false), h.alternate ? "0b" : "", h.width);
    case Hint::Kind::Octal:
      return pad(u128_text(bits, 8, false), h.alternate ? "0o" : "", h.width);
    case Hint::Kind::Seconds: {
      if (negative) return std::nullopt;
      U128 scale = h.fraction_digits == 6 ? 1000000 : 1000;
      std::string frac = u128_text(magnitude % scale, 10, false);
      // The remainder is below the scale, so it has at most fraction_digits digits and the
      // subtraction cannot wrap. With "us", 1000005 splits into 1 and "5", which is padded to
      // "1.000005".
      frac.insert(0, static_cast<std::size_t>(h.fraction_digits) - frac.size(), '0');
      return u128_text(magnitude / scale, 10, false) + "." + frac;
    }
    // The ASCII hint applies to byte sequences only, which render() handles before it gets here.
    case Hint::Kind::Ascii:
      return std::nullopt;
  }
  return std::nullopt;
}

// Writes the bytes as a quoted byte string: 48 69 0A (hex) becomes b"Hi\n" with the newline
// escaped. Bytes outside printable ASCII that have no short escape become two-digit hex, such as
// \xff.
std::string ascii_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string out = "b\"";
  for (std::uint8_t b : bytes) {
    switch (b) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          out += static_cast<char>(b);
        } else {
          out += fmt::format("\\x{:02x}", b);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Each piece holds the literal text before a parameter together with that parameter. "a={=u8} b"
// gives "a=" with a U8 at index 0, then " b" with no parameter.
std::expected<std::vector<Piece>, Reason> parse_format(std::string_view f) {
  std::vector<Piece> pieces;
  std::string text;
  std::size_t next_index = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '}') {
      if (i + 1 < f.size() && f[i + 1] == '}') {
        text += '}';
        ++i;
        continue;
      }
      // Outside a parameter a closing brace must be doubled; a single one makes the whole string
      // malformed.
      return std::unexpected(Reason::Malformed);
    }
    if (c != '{') {
      text += c;
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '{') {
      text += '{';
      ++i;
      continue;
    }
    auto close = f.find('}', i + 1);
    if (close == std::string_view::npos) return std::unexpected(Reason::Malformed);
    std::string_view spec = f.substr(i + 1, close - i - 1);
    // Leaves i on the closing brace, so the loop's own increment moves past it.
    i = close;
    Param p;
    std::size_t digits = 0;
    while (digits < spec.size() && spec[digits] >= '0' && spec[digits] <= '9') ++digits;
    if (digits > 0) {
      auto [ptr, ec] = std::from_chars(spec.data(), spec.data() + digits, p.index);
      if (ec != std::errc() || p.index > 255) return std::unexpected(Reason::Malformed);
      (void)ptr;
      spec.remove_prefix(digits);
    } else {
      // Only parameters without a number advance the counter: "{} {0} {}" gets the indexes 0, 0
      // and 1.
      p.index = next_index++;
    }
    // A parameter that names no type is a nested formatted value, so "{}" means the same as
    // "{=?}".
    std::string_view type = "?";
    std::string_view hint;
    if (!spec.empty() && spec.front() == '=') {
      spec.remove_prefix(1);
      auto colon = spec.find(':');
      // A colon inside the type cannot occur: types are names or brackets.
      type = spec.substr(0, colon);
      if (colon != std::string_view::npos) hint = spec.substr(colon + 1);
    } else if (!spec.empty() && spec.front() == ':') {
      hint = spec.substr(1);
    } else if (!spec.empty()) {
      // After the index only '=' or ':' may follow, so a named parameter such as "{name}" is
      // malformed.
      return std::unexpected(Reason::Malformed);
    }
    auto t = parse_type(type, p.length);
    auto h = parse_hint(hint);
    if (!t || !h) return std::unexpected(Reason::Malformed);
    p.type = *t;
    p.hint = *h;
    pieces.push_back(Piece{std::move(text), p});
    // A moved-from string has unspecified contents, so it is cleared before the next literal is
    // collected.
    text.clear();
  }
  // Text after the last parameter gets a piece of its own; an empty format string gives no pieces.
  if (!text.empty()) pieces.push_back(Piece{std::move(text), std::nullopt});
  return pieces;
}

std::optional<std::string> render(const Value& v, const Hint& h) {
  using K = Hint::Kind;
  if (is_unsigned(v.type) || is_signed(v.type)) return integer_text(v, h);
  switch (v.type) {
    case ArgType::F32:
    case ArgType::F64:
      if (h.kind != K::None && h.kind != K::Debug) return std::nullopt;
      return v.type == ArgType::F32 ? base::num::plain(v.f32) : base::num::plain(v.f);
    case ArgType::Bool:
      if (h.kind != K::None && h.kind != K::Debug) return std::nullopt;
      return std::string(v.u != 0 ? "true" : "false");
    case ArgType::Char:
      // Debug quotes the code point in v.u, while the plain form uses the text stored beside it.
      if (h.kind == K::Debug) return base::debug_quote_char(static_cast<char32_t>(v.u));
      if (h.kind != K::None) return std::nullopt;
      return v.text;
    case ArgType::Str:
    case ArgType::Istr:
      if (h.kind == K::Debug) return base::debug_quote(v.text);
      if (h.kind != K::None) return std::nullopt;
      return v.text;
    case ArgType::Bytes:
    case ArgType::ByteArray: {
      if (h.kind == K::Ascii) return ascii_bytes(v.bytes);
      // Seconds is refused before the loop, as it would otherwise turn every byte into a fraction
      // of its own.
      if (h.kind == K::Seconds) return std::nullopt;
      std::string out = "[";
      for (std::size_t k = 0; k < v.bytes.size(); ++k) {
        Value e;
        e.type = ArgType::U8;
        e.u = v.bytes[k];
        if (k) out += ", ";
        // The dereference relies on the two checks above: for an unsigned value, integer_text
        // fails only for Ascii and Seconds. The hint applies to each element, so bytes 10 and 255
        // under "#04x" give "[0x0a, 0xff]".
        out += *integer_text(e, h);
      }
      return out + "]";
    }
    case ArgType::Format:
      if (h.kind != K::None && h.kind != K::Debug) return std::nullopt;
      return v.text;
    case ArgType::FormatSlice:
    case ArgType::FormatArray: {
      if (h.kind != K::None && h.kind != K::Debug) return std::nullopt;
      std::string out = "[";
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        if (k) out += ", ";
        // Items are already text, so they are joined as they stand, without quoting; Debug and no
        // hint give the same result.
        out += v.items[k];
      }
      return out + "]";
    }
    default:
      return std::nullopt;
  }
}

}  // namespace kivo::sdk::log::defmt
