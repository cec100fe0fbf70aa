/*
 * Decodes, checks, encodes and repairs UTF-8, and builds escaped debug text and whitespace
 * trimming on top of that. There are two readers: decode_utf8 computes a code point and then tests
 * its value, while is_valid_utf8 and lossy_utf8 use a table of lead bytes and need no code point.
 * Both must accept the same sequences. The functions keep no state between calls.
 */
#include "base/text.hpp"

#include <system_error>

#include <fmt/core.h>

namespace kivo::base {

// Reads just the first character and returns nullopt for empty, malformed or truncated text. A
// returned length is at least 1, so loops that remove it from the text always advance. For C3 A9
// the lead gives 3, and (3 << 6) | 0x29 is U+00E9.
std::optional<Utf8Char> decode_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  // Smallest code point that needs this many bytes; anything lower is an overlong form.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Must come before the loop, which indexes up to len - 1.
  if (text.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 AF decodes to 0x2F, below the two-byte minimum of 0x80, and is refused here as an overlong
  // slash.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Utf8Char{cp, len};
}

namespace {

/// A lead byte's continuation count and the range its first continuation
/// byte must fall in; `n` 0: not a lead byte.
struct Utf8Lead {
  int n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

// RFC 3629's table: the second byte's range excludes overlongs, surrogates
// and values above U+10FFFF.
Utf8Lead utf8_lead(unsigned char c) {
  Utf8Lead lead;
  if (c >= 0xC2 && c <= 0xDF) {
    lead.n = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    lead.n = 2;
    // E0 A0 80 is U+0800, the first character that needs three bytes. Likewise ED 9F ends just
    // below the surrogates, F0 90 starts at U+10000 and F4 8F ends at U+10FFFF.
    if (c == 0xE0) lead.lo = 0xA0;
    if (c == 0xED) lead.hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    lead.n = 3;
    if (c == 0xF0) lead.lo = 0x90;
    if (c == 0xF4) lead.hi = 0x8F;
  }
  return lead;
}

/// How many of the lead byte at `p`'s continuation bytes are well formed, in a row.
int good_continuations(const unsigned char* p, const unsigned char* end, Utf8Lead lead) {
  // Only the first continuation byte has the narrowed range. The count stops at the end of the
  // input, so a truncated sequence gives less than lead.n.
  int good = 0;
  while (good < lead.n && p + 1 + good < end) {
    const unsigned char b = p[1 + good];
    const bool ok = good == 0 ? (b >= lead.lo && b <= lead.hi) : (b & 0xC0) == 0x80;
    if (!ok) break;
    ++good;
  }
  return good;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Utf8Lead lead = utf8_lead(*p);
    // A byte that cannot lead has n 0 and also counts 0 good bytes, so comparing the counts alone
    // would accept it.
    if (lead.n == 0 || good_continuations(p, end, lead) != lead.n) return false;
    p += lead.n + 1;
  }
  return true;
}

// The value is not checked: a surrogate is written as three bytes that decode_utf8 refuses. U+00E9
// becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Characters shown escaped in the debug form: controls, format characters,
// separators other than space, combining marks, private use and non-characters.
bool is_invisible(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
         c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xE000 && c <= 0xF8FF) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         c == 0xFFFE || c == 0xFFFF || (c >= 0xF0000);
}

}  // namespace

bool is_unicode_whitespace(char32_t c) { return is_white_space(c); }

namespace {

// Appends `text` escaped for its debug form between `quote` characters.
void append_escaped(std::string& out, std::string_view text, char quote) {
  while (!text.empty()) {
    auto c = decode_utf8(text);
    if (!c) {
      // Only one byte is consumed, so each byte of a broken sequence is shown by itself: a cut-off
      // E2 82 gives \xe2\x82.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (c->code_point) {
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      case U'\\': out += "\\\\"; break;
      default:
        // Just the surrounding quote is escaped; an apostrophe inside double quotes stays as it
        // is.
        if (c->code_point == static_cast<char32_t>(quote)) {
          out += '\\';
          out += quote;
        } else if (is_invisible(c->code_point)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c->code_point));
        } else {
          out += text.substr(0, c->length);
        }
    }
    text.remove_prefix(c->length);
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, '"');
  out += '"';
  return out;
}

std::string debug_quote_char(char32_t c) {
  std::string utf8;
  append_utf8(utf8, c);
  std::string out = "'";
  append_escaped(out, utf8, '\'');
  out += '\'';
  return out;
}

// Returns a view into the caller's text, which must outlive it. Malformed bytes count as content
// and stop the trimming at either end.
std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    auto c = decode_utf8(text);
    if (!c || !is_white_space(c->code_point)) break;
    text.remove_prefix(c->length);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = text.size() - 1;
    // Goes back at most three bytes, as no character is longer than four.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           text.size() - start < 4) {
      --start;
    }
    auto c = decode_utf8(text.substr(start));
    // The decoded character must reach exactly to the end. For a space followed by a stray 80,
    // decoding from the space gives length 1 of 2 bytes, so nothing is removed.
    if (!c || start + c->length != text.size() || !is_white_space(c->code_point)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

std::string errno_text(int error) { return std::system_category().message(error); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++p;
      continue;
    }
    const Utf8Lead lead = utf8_lead(c);
    // The longest prefix of a well-formed sequence starting here.
    const int good = good_continuations(p, end, lead);
    // Without the n > 0 test a stray byte would match with 0 of 0 and be copied unchanged.
    if (lead.n > 0 && good == lead.n) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(lead.n + 1));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Skips the lead and its good continuations as one unit. F0 9F 98 at the end yields one
    // replacement, while ED A0 80 yields three, because A0 is outside ED's range and each byte is
    // then judged alone. The step is at least 1, so the loop ends.
    p += good + 1;
  }
  return out;
}

}  // namespace kivo::base
