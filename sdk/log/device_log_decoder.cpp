#include "sdk/log/device_log_decoder.hpp"

#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include "base/num_text.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace kivo::sdk::log {

namespace {

__extension__ typedef unsigned __int128 U128;
__extension__ typedef __int128 I128;

// Deepest `{=?}` nesting a frame may use; deeper frames are refused rather
// than recursing on device-controlled input.
constexpr int kMaxDepth = 32;
// Elements of one slice or array; a frame is at most 64 KiB anyway.
constexpr std::size_t kMaxElements = 65536;

enum class Reason : std::uint8_t { Eof, Malformed };

DecoderError content_error(Reason reason) {
  DecoderError e{DecoderError::Kind::FrameContent, {}, {}};
  switch (reason) {
    case Reason::Eof:
      e.detail = "unexpected end of data";
      break;
    case Reason::Malformed:
      e.detail = "malformed frame";
      break;
  }
  return e;
}

enum class ArgType : std::uint8_t {
  U8, U16, U32, U64, Uint128, Usize,
  I8, I16, I32, I64, Int128, Isize,
  F32, F64, Bool, Char, Str, Istr,
  Bytes,        // [u8]
  ByteArray,    // [u8; N]
  Format,       // ?
  FormatSlice,  // [?]
  FormatArray,  // [?; N]
};

bool is_unsigned(ArgType t) {
  return t == ArgType::U8 || t == ArgType::U16 || t == ArgType::U32 || t == ArgType::U64 ||
         t == ArgType::Uint128 || t == ArgType::Usize;
}
bool is_signed(ArgType t) {
  return t == ArgType::I8 || t == ArgType::I16 || t == ArgType::I32 || t == ArgType::I64 ||
         t == ArgType::Int128 || t == ArgType::Isize;
}

struct Hint {
  enum class Kind : std::uint8_t { None, Hex, Binary, Octal, Ascii, Debug, Seconds };
  Kind kind = Kind::None;
  bool alternate = false;
  bool upper = false;
  std::size_t width = 0;      // zero-padded width
  int fraction_digits = 0;    // Seconds: 6 for `us`, 3 for `ms`
};

struct Param {
  std::size_t index = 0;
  ArgType type = ArgType::Format;
  std::size_t length = 0;  // arrays
  Hint hint;
};

struct Piece {
  std::string text;
  std::optional<Param> param;
};

std::optional<ArgType> parse_type(std::string_view t, std::size_t& length) {
  static constexpr std::array<std::pair<std::string_view, ArgType>, 21> kNames{{
      {"u8", ArgType::U8},     {"u16", ArgType::U16},   {"u32", ArgType::U32},
      {"u64", ArgType::U64},   {"u128", ArgType::Uint128}, {"usize", ArgType::Usize},
      {"i8", ArgType::I8},     {"i16", ArgType::I16},   {"i32", ArgType::I32},
      {"i64", ArgType::I64},   {"i128", ArgType::Int128}, {"isize", ArgType::Isize},
      {"f32", ArgType::F32},   {"f64", ArgType::F64},   {"bool", ArgType::Bool},
      {"char", ArgType::Char}, {"str", ArgType::Str},   {"istr", ArgType::Istr},
      {"[u8]", ArgType::Bytes}, {"?", ArgType::Format}, {"[?]", ArgType::FormatSlice},
  }};
  for (const auto& [name, type] : kNames) {
    if (t == name) return type;
  }
  // "[u8; N]" and "[?; N]"
  for (auto [prefix, type] : {std::pair{std::string_view("[u8;"), ArgType::ByteArray},
                              std::pair{std::string_view("[?;"), ArgType::FormatArray}}) {
    if (t.starts_with(prefix) && t.ends_with("]")) {
      auto n = t.substr(prefix.size(), t.size() - prefix.size() - 1);
      while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
      std::size_t value = 0;
      auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
      if (ec != std::errc() || ptr != n.data() + n.size() || value > kMaxElements) {
        return std::nullopt;
      }
      length = value;
      return type;
    }
  }
  return std::nullopt;
}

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
  if (!h.empty() && h.front() == '0') {
    std::size_t digits = 0;
    while (digits < h.size() && h[digits] >= '0' && h[digits] <= '9') ++digits;
    auto [ptr, ec] = std::from_chars(h.data(), h.data() + digits, hint.width);
    if (ec != std::errc() || hint.width > 256) return std::nullopt;
    (void)ptr;
    h.remove_prefix(digits);
  }
  if (h.empty()) {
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

// Splits a format string into text and parameters: `{[index][=type][:hint]}`,
// with `{{` and `}}` standing for braces. A bare `{}` is `{=?}`.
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
      p.index = next_index++;
    }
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
      return std::unexpected(Reason::Malformed);
    }
    auto t = parse_type(type, p.length);
    auto h = parse_hint(hint);
    if (!t || !h) return std::unexpected(Reason::Malformed);
    p.type = *t;
    p.hint = *h;
    pieces.push_back(Piece{std::move(text), p});
    text.clear();
  }
  if (!text.empty()) pieces.push_back(Piece{std::move(text), std::nullopt});
  return pieces;
}

// One decoded argument; `text` holds strings and already rendered nested
// formats, `items` the rendered elements of format slices.
struct Value {
  ArgType type = ArgType::U8;
  U128 u = 0;
  I128 i = 0;
  double f = 0;
  float f32 = 0;
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> items;
};

std::string u128_text(U128 v, unsigned base, bool upper) {
  if (v == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (v != 0) {
    out += digits[static_cast<unsigned>(v % base)];
    v /= base;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Two's complement bits of a signed value at its own width, for hex and
// binary hints (as Rust prints -1i8 with `:x` as "ff").
U128 width_bits(const Value& v) {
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

std::string pad(std::string digits, std::string_view prefix, std::size_t width) {
  std::size_t used = prefix.size() + digits.size();
  if (width > used) digits.insert(0, width - used, '0');
  return std::string(prefix) + digits;
}

std::optional<std::string> integer_text(const Value& v, const Hint& h) {
  bool negative = is_signed(v.type) && v.i < 0;
  U128 magnitude = is_signed(v.type) ? (negative ? U128(0) - static_cast<U128>(v.i)
                                                 : static_cast<U128>(v.i))
                                     : v.u;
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
      frac.insert(0, static_cast<std::size_t>(h.fraction_digits) - frac.size(), '0');
      return u128_text(magnitude / scale, 10, false) + "." + frac;
    }
    case Hint::Kind::Ascii:
      return std::nullopt;
  }
  return std::nullopt;
}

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
      if (h.kind == K::Seconds) return std::nullopt;
      std::string out = "[";
      for (std::size_t k = 0; k < v.bytes.size(); ++k) {
        Value e;
        e.type = ArgType::U8;
        e.u = v.bytes[k];
        if (k) out += ", ";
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
        out += v.items[k];
      }
      return out + "]";
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// Reads one frame's bytes against the table; every read is bounds-checked.
class FrameReader {
 public:
  FrameReader(const DeviceLogDecoder& decoder, std::span<const std::uint8_t> data)
      : decoder_(decoder), data_(data) {}

  std::expected<DecodedFrame, Reason> frame() {
    auto index = KIVO_TRY(read_u16());
    auto it = decoder_.entries_.find(index);
    if (it == decoder_.entries_.end()) return std::unexpected(Reason::Malformed);
    auto level = level_of(it->second.tag);
    if (!level) return std::unexpected(Reason::Malformed);
    if (decoder_.timestamp_format_) {
      // Sent with every log frame; the capture keeps the host's time instead.
      KIVO_TRY(format(*decoder_.timestamp_format_, false, 0));
    }
    auto message = KIVO_TRY(format(it->second.format, false, 0));
    return DecodedFrame{*level, std::move(message)};
  }

 private:
  static std::optional<std::string> level_of(std::string_view tag) {
    if (tag == "defmt_trace") return "Trace";
    if (tag == "defmt_debug") return "Debug";
    if (tag == "defmt_info") return "Info";
    if (tag == "defmt_warn") return "Warn";
    if (tag == "defmt_error") return "Error";
    if (tag == "defmt_println") return "";
    return std::nullopt;
  }

  std::expected<std::span<const std::uint8_t>, Reason> take(std::size_t n) {
    if (data_.size() - pos_ < n) return std::unexpected(Reason::Eof);
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  std::expected<U128, Reason> read_le(std::size_t n) {
    auto bytes = KIVO_TRY(take(n));
    U128 v = 0;
    for (std::size_t k = n; k-- > 0;) v = (v << 8) | bytes[k];
    return v;
  }

  std::expected<std::uint16_t, Reason> read_u16() {
    auto v = KIVO_TRY(read_le(2));
    return static_cast<std::uint16_t>(v);
  }

  std::expected<std::size_t, Reason> read_len() {
    // usize goes on the wire as four bytes; `take` checks it against the rest.
    auto v = KIVO_TRY(read_le(4));
    return static_cast<std::size_t>(v);
  }

  static I128 sign_extend(U128 raw, std::size_t bytes) {
    if (bytes == 16) return static_cast<I128>(raw);
    U128 sign = U128(1) << (bytes * 8 - 1);
    if (raw & sign) return static_cast<I128>(raw) - static_cast<I128>(sign << 1);
    return static_cast<I128>(raw);
  }

  std::expected<std::string, Reason> nested(int depth) {
    if (depth >= kMaxDepth) return std::unexpected(Reason::Malformed);
    auto index = KIVO_TRY(read_u16());
    auto it = decoder_.entries_.find(index);
    if (it == decoder_.entries_.end() || level_of(it->second.tag)) {
      return std::unexpected(Reason::Malformed);
    }
    return format(it->second.format, it->second.tag == "defmt_derived", depth + 1);
  }

  std::expected<Value, Reason> value(const Param& p, int depth) {
    Value v;
    v.type = p.type;
    auto unsigned_of = [&](std::size_t n) -> std::expected<void, Reason> {
      v.u = KIVO_TRY(read_le(n));
      return {};
    };
    auto signed_of = [&](std::size_t n) -> std::expected<void, Reason> {
      v.i = sign_extend(KIVO_TRY(read_le(n)), n);
      return {};
    };
    switch (p.type) {
      case ArgType::U8:
        KIVO_TRY(unsigned_of(1));
        break;
      case ArgType::U16:
        KIVO_TRY(unsigned_of(2));
        break;
      case ArgType::U32:
      case ArgType::Usize:
        KIVO_TRY(unsigned_of(4));
        break;
      case ArgType::U64:
        KIVO_TRY(unsigned_of(8));
        break;
      case ArgType::Uint128:
        KIVO_TRY(unsigned_of(16));
        break;
      case ArgType::I8:
        KIVO_TRY(signed_of(1));
        break;
      case ArgType::I16:
        KIVO_TRY(signed_of(2));
        break;
      case ArgType::I32:
      case ArgType::Isize:
        KIVO_TRY(signed_of(4));
        break;
      case ArgType::I64:
        KIVO_TRY(signed_of(8));
        break;
      case ArgType::Int128:
        KIVO_TRY(signed_of(16));
        break;
      case ArgType::F32:
        v.f32 = std::bit_cast<float>(static_cast<std::uint32_t>(KIVO_TRY(read_le(4))));
        break;
      case ArgType::F64:
        v.f = std::bit_cast<double>(static_cast<std::uint64_t>(KIVO_TRY(read_le(8))));
        break;
      case ArgType::Bool:
        KIVO_TRY(unsigned_of(1));
        if (v.u > 1) return std::unexpected(Reason::Malformed);
        break;
      case ArgType::Char: {
        KIVO_TRY(unsigned_of(4));
        if (v.u > 0x10FFFF || (v.u >= 0xD800 && v.u <= 0xDFFF)) {
          return std::unexpected(Reason::Malformed);
        }
        base::append_utf8(v.text, static_cast<char32_t>(v.u));
        break;
      }
      case ArgType::Str: {
        auto n = KIVO_TRY(read_len());
        auto bytes = KIVO_TRY(take(n));
        v.text.assign(bytes.begin(), bytes.end());
        if (!base::is_valid_utf8(v.text)) return std::unexpected(Reason::Malformed);
        break;
      }
      case ArgType::Istr: {
        auto index = KIVO_TRY(read_u16());
        auto it = decoder_.entries_.find(index);
        if (it == decoder_.entries_.end()) return std::unexpected(Reason::Malformed);
        v.text = it->second.format;
        break;
      }
      case ArgType::Bytes: {
        auto n = KIVO_TRY(read_len());
        auto bytes = KIVO_TRY(take(n));
        v.bytes.assign(bytes.begin(), bytes.end());
        break;
      }
      case ArgType::ByteArray: {
        auto bytes = KIVO_TRY(take(p.length));
        v.bytes.assign(bytes.begin(), bytes.end());
        break;
      }
      case ArgType::Format:
        v.text = KIVO_TRY(nested(depth));
        break;
      case ArgType::FormatSlice:
      case ArgType::FormatArray: {
        std::size_t n = p.type == ArgType::FormatArray ? p.length : KIVO_TRY(read_len());
        // Each element carries at least its two-byte tag.
        if (n > (data_.size() - pos_) / 2) return std::unexpected(Reason::Eof);
        for (std::size_t k = 0; k < n; ++k) v.items.push_back(KIVO_TRY(nested(depth)));
        break;
      }
    }
    return v;
  }

  // Decodes the arguments of `format` (in index order, each index once) and
  // renders it. A derived enum ("A|B({=u8})") first reads its discriminant.
  std::expected<std::string, Reason> format(std::string_view fmt_text, bool derived,
                                            int depth) {
    if (derived && fmt_text.find('|') != std::string_view::npos) {
      std::vector<std::string_view> variants;
      std::size_t start = 0;
      for (;;) {
        auto bar = fmt_text.find('|', start);
        variants.push_back(fmt_text.substr(start, bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
      }
      auto disc = KIVO_TRY(read_le(variants.size() > 256 ? 2 : 1));
      if (disc >= variants.size()) return std::unexpected(Reason::Malformed);
      fmt_text = variants[static_cast<std::size_t>(disc)];
    }
    auto pieces = KIVO_TRY(parse_format(fmt_text));
    std::vector<const Param*> by_index;
    for (const auto& piece : pieces) {
      if (!piece.param) continue;
      const Param& p = *piece.param;
      if (p.index >= by_index.size()) by_index.resize(p.index + 1, nullptr);
      const Param* seen = by_index[p.index];
      if (seen && (seen->type != p.type || seen->length != p.length)) {
        return std::unexpected(Reason::Malformed);
      }
      by_index[p.index] = &p;
    }
    std::vector<Value> values;
    for (const Param* p : by_index) {
      if (!p) return std::unexpected(Reason::Malformed);
      values.push_back(KIVO_TRY(value(*p, depth)));
    }
    std::string out;
    for (const auto& piece : pieces) {
      out += piece.text;
      if (!piece.param) continue;
      auto text = render(values[piece.param->index], piece.param->hint);
      if (!text) return std::unexpected(Reason::Malformed);
      out += *text;
    }
    return out;
  }

  const DeviceLogDecoder& decoder_;
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

std::string DecoderError::message() const {
  switch (kind) {
    case Kind::Read:
      return fmt::format("failed to read ELF file {}: {}", path, detail);
    case Kind::Parse:
      return fmt::format("failed to parse ELF: {}", detail);
    case Kind::NoTable:
      return "the ELF file contains no defmt log data";
    case Kind::FrameEncoding:
      return "rzcobs decode error";
    case Kind::FrameContent:
      return fmt::format("defmt decode error: {}", detail);
    case Kind::Lock:
      return "device log decoder lock poisoned";
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> rzcobs_decode(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() * 2);
  std::size_t i = data.size();
  auto literal = [&]() -> bool {
    if (i == 0) return false;
    out.push_back(data[--i]);
    return true;
  };
  while (i > 0) {
    std::uint8_t code = data[--i];
    if (code == 0x00) return std::nullopt;
    if (code <= 0x7F) {
      for (int bit = 6; bit >= 0; --bit) {
        if (code & (1u << bit)) {
          out.push_back(0);
        } else if (!literal()) {
          return std::nullopt;
        }
      }
    } else if (code < 0xFF) {
      out.push_back(0);
      for (int k = 0; k < (code & 0x7F) + 7; ++k) {
        if (!literal()) return std::nullopt;
      }
    } else {
      for (int k = 0; k < 134; ++k) {
        if (!literal()) return std::nullopt;
      }
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::expected<DeviceLogDecoder, DecoderError> DeviceLogDecoder::from_elf_file(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes;
  if (in) {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!in.good() && !in.eof()) {
    int err = errno;
    return std::unexpected(DecoderError{DecoderError::Kind::Read, path.string(),
                                        std::system_category().message(err ? err : EIO)});
  }
  return from_elf_bytes(std::move(bytes));
}

namespace {

struct ElfHandle {
  Elf* elf = nullptr;
  ~ElfHandle() {
    if (elf) elf_end(elf);
  }
};

DecoderError parse_error(std::string detail) {
  return DecoderError{DecoderError::Kind::Parse, {}, std::move(detail)};
}

DecoderError libelf_error() { return parse_error(elf_errmsg(-1)); }

}  // namespace

std::expected<DeviceLogDecoder, DecoderError> DeviceLogDecoder::from_elf_bytes(
    std::vector<std::uint8_t> bytes) {
  if (elf_version(EV_CURRENT) == EV_NONE) return std::unexpected(libelf_error());
  if (bytes.empty()) return std::unexpected(parse_error("empty file"));
  ElfHandle h;
  h.elf = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
  if (!h.elf) return std::unexpected(libelf_error());
  if (elf_kind(h.elf) != ELF_K_ELF) return std::unexpected(parse_error("not an ELF file"));
  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(h.elf, &shstrndx) != 0) return std::unexpected(libelf_error());

  std::size_t defmt_index = 0;
  Elf_Scn* symtab = nullptr;
  GElf_Shdr symtab_hdr{};
  for (Elf_Scn* scn = elf_nextscn(h.elf, nullptr); scn; scn = elf_nextscn(h.elf, scn)) {
    GElf_Shdr hdr;
    if (!gelf_getshdr(scn, &hdr)) return std::unexpected(libelf_error());
    const char* name = elf_strptr(h.elf, shstrndx, hdr.sh_name);
    if (name && std::strcmp(name, ".defmt") == 0) defmt_index = elf_ndxscn(scn);
    if (hdr.sh_type == SHT_SYMTAB) {
      symtab = scn;
      symtab_hdr = hdr;
    }
  }
  DeviceLogDecoder decoder;
  if (defmt_index == 0 || !symtab) {
    return std::unexpected(DecoderError{DecoderError::Kind::NoTable, {}, {}});
  }
  Elf_Data* data = elf_getdata(symtab, nullptr);
  if (!data) return std::unexpected(libelf_error());
  std::size_t count = symtab_hdr.sh_entsize ? symtab_hdr.sh_size / symtab_hdr.sh_entsize : 0;
  for (std::size_t k = 0; k < count; ++k) {
    GElf_Sym sym;
    if (!gelf_getsym(data, static_cast<int>(k), &sym)) break;
    const char* raw = elf_strptr(h.elf, symtab_hdr.sh_link, sym.st_name);
    if (!raw) continue;
    std::string_view name(raw);
    if (name.starts_with("_defmt_version_ = ")) {
      auto version = name.substr(18);
      if (version != "4") {
        return std::unexpected(parse_error(fmt::format("unsupported defmt version {}", version)));
      }
      continue;
    }
    if (name.starts_with("_defmt_encoding_ = ")) {
      auto encoding = name.substr(19);
      if (encoding != "rzcobs") {
        return std::unexpected(
            parse_error(fmt::format("unsupported defmt encoding {}", encoding)));
      }
      continue;
    }
    if (sym.st_shndx != defmt_index) continue;
    auto json = nlohmann::json::parse(name, nullptr, false);
    if (json.is_discarded() || !json.is_object()) continue;
    auto tag = json.find("tag");
    auto text = json.find("data");
    if (tag == json.end() || text == json.end() || !tag->is_string() || !text->is_string()) {
      continue;
    }
    std::string tag_text = tag->get<std::string>();
    if (!tag_text.starts_with("defmt_")) continue;
    if (tag_text == "defmt_timestamp") {
      decoder.timestamp_format_ = text->get<std::string>();
      continue;
    }
    if (sym.st_value > 0xFFFF) {
      return std::unexpected(parse_error("defmt symbol index out of range"));
    }
    decoder.entries_[static_cast<std::uint16_t>(sym.st_value)] =
        Entry{std::move(tag_text), text->get<std::string>()};
  }
  if (decoder.entries_.empty()) {
    return std::unexpected(DecoderError{DecoderError::Kind::NoTable, {}, {}});
  }
  return decoder;
}

std::expected<DecodedFrame, DecoderError> DeviceLogDecoder::decode(
    std::span<const std::uint8_t> data) const {
  auto raw = rzcobs_decode(data);
  if (!raw) return std::unexpected(DecoderError{DecoderError::Kind::FrameEncoding, {}, {}});
  FrameReader reader(*this, *raw);
  auto frame = reader.frame();
  if (!frame) return std::unexpected(content_error(frame.error()));
  return std::move(*frame);
}

}  // namespace kivo::sdk::log
