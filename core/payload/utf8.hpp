#pragma once

namespace kivo::core::payload {

/// The value of one hexadecimal digit, or -1.
int hex_value(char c);

}  // namespace kivo::core::payload
