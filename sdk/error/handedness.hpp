#pragma once

#include <cstdint>

namespace kivo::sdk {

/// Side of a hand device.
enum class Handedness : std::uint8_t { Left = 0, Right = 1 };

}  // namespace kivo::sdk
