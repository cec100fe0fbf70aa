#include "base/uuid.hpp"

#include <array>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace kivo::base {

std::string uuid_v4_hex() {
  // random_device reads the kernel's generator; ids must differ across processes
  // started at the same instant, which a time-seeded engine would not give.
  thread_local std::random_device device;
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 4) {
    std::uint32_t word = device();
    for (std::size_t j = 0; j < 4; ++j) b[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(32);
  for (auto byte : b) fmt::format_to(std::back_inserter(out), "{:02x}", byte);
  return out;
}

}  // namespace kivo::base
