#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::base {

/// Text in its debug form: in double quotes, with `\t`, `\r`, `\n`, `\0`,
/// `\\` and `\"` escaped, control and other invisible characters as
/// `\u{1b}`, and bytes that are not UTF-8 as `\x80`. Printable characters,
/// non-ASCII ones included, stand as they are.
std::string debug_quote(std::string_view text);

/// A character in its debug form: in single quotes, escaped as `debug_quote`
/// escapes, except that `'` is escaped and `"` is not.
std::string debug_quote_char(char32_t c);

/// Names in their debug form, as a list: `["a", "b\"c"]`. Each item is
/// quoted by `debug_quote`, so no item's text can pass for a separator.
template <class Names>
std::string debug_list(const Names& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& name : names) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(std::string_view(name));
  }
  out += ']';
  return out;
}

/// `text` without Unicode white space (the White_Space property) at both ends.
/// Text that is not UTF-8 is trimmed of ASCII white space only where it decodes.
std::string_view trim_unicode_whitespace(std::string_view text);

/// True for a character with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

/// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// Decodes one UTF-8 character at the start of `text`: the code point and its
/// length in bytes, or nothing for a malformed sequence.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};
std::optional<Utf8Char> decode_utf8(std::string_view text);

/// Appends `c`, a Unicode scalar value (at most U+10FFFF, no surrogate), as UTF-8.
void append_utf8(std::string& out, char32_t c);

/// The operating system's text for an errno value.
std::string errno_text(int error);

/// `bytes` as UTF-8 text: each maximal ill-formed subpart (Unicode's
/// "substitution of maximal subparts", as Python's "replace" decodes) becomes
/// U+FFFD; well-formed text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kivo::base
