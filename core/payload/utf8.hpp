#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::core::payload {

/// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, at
/// most U+10FFFF).
bool valid_utf8(std::string_view text);

/// The value of one hexadecimal digit, or -1.
int hex_value(char c);

/// Appends code point `cp` encoded as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace kivo::core::payload
