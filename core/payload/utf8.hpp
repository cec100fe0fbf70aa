#pragma once

#include <string_view>

namespace kivo::core::payload {

/// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, at
/// most U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace kivo::core::payload
