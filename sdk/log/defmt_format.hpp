#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The deferred-format (defmt) format strings of device log frames: their
/// parser, and the rendering of decoded arguments by their hints.
namespace kivo::sdk::log::defmt {

__extension__ typedef unsigned __int128 U128;
__extension__ typedef __int128 I128;

/// Elements of one slice or array; a frame is at most 64 KiB anyway.
inline constexpr std::size_t kMaxElements = 65536;

/// Why a frame could not be read.
enum class Reason : std::uint8_t { Eof, Malformed };

// clang-format off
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
// clang-format on

inline bool is_unsigned(ArgType t) {
  return t == ArgType::U8 || t == ArgType::U16 || t == ArgType::U32 || t == ArgType::U64 ||
         t == ArgType::Uint128 || t == ArgType::Usize;
}
inline bool is_signed(ArgType t) {
  return t == ArgType::I8 || t == ArgType::I16 || t == ArgType::I32 || t == ArgType::I64 ||
         t == ArgType::Int128 || t == ArgType::Isize;
}

/// A display hint: `x`, `#010b`, `a`, `?`, `us`, ...
struct Hint {
  enum class Kind : std::uint8_t { None, Hex, Binary, Octal, Ascii, Debug, Seconds };
  Kind kind = Kind::None;
  bool alternate = false;
  bool upper = false;
  std::size_t width = 0;    // zero-padded width
  int fraction_digits = 0;  // Seconds: 6 for `us`, 3 for `ms`
};

/// One parameter of a format string: the argument it shows and how.
struct Param {
  std::size_t index = 0;
  ArgType type = ArgType::Format;
  std::size_t length = 0;  // arrays
  Hint hint;
};

/// Literal text, then at most one parameter.
struct Piece {
  std::string text;
  std::optional<Param> param;
};

/// Splits a format string into text and parameters: `{[index][=type][:hint]}`,
/// with `{{` and `}}` standing for braces. A bare `{}` is `{=?}`.
[[nodiscard]] std::expected<std::vector<Piece>, Reason> parse_format(std::string_view f);

/// One decoded argument; `text` holds strings and already rendered nested
/// formats, `items` the rendered elements of format slices.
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

/// The text of a decoded value under a hint; nothing when the hint does not
/// apply to the value's type.
[[nodiscard]] std::optional<std::string> render(const Value& v, const Hint& h);

}  // namespace kivo::sdk::log::defmt
