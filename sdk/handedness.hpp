#pragma once

#include <cstdint>
#include <string_view>

namespace kivo::sdk {

/// Side of a hand device.
enum class Handedness : std::uint8_t { Left = 0, Right = 1 };

/// "left" or "right".
constexpr std::string_view handedness_word(Handedness side) {
  switch (side) {
    case Handedness::Left:
      return "left";
    case Handedness::Right:
      return "right";
  }
  return "left";
}

}  // namespace kivo::sdk
