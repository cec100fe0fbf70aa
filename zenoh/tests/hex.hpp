/*
 * Converts between byte vectors and readable hex, so that tests can state wire data as text.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kz::test {

/// Bytes from hand-written hex; text between single quotes is taken as ASCII.
inline std::vector<std::uint8_t> hx(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      // Quoted text is copied as it stands, spaces included; there is no escape for a quote.
      std::size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) throw std::invalid_argument("unterminated quote");
      for (std::size_t k = i + 1; k < end; ++k) out.push_back(static_cast<std::uint8_t>(text[k]));
      i = end + 1;
    } else {
      if (i + 1 >= text.size()) throw std::invalid_argument("odd hex");
      // Digits are taken in pairs, so "0a 'hi'" gives 0a 68 69.
      out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// Leaves a space after the last byte too, so compare its result with another to_hex() result, not
// with a literal.
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x} ", b);
  return out;
}

}  // namespace kz::test
