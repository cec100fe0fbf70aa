#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

/// Little-endian loads and stores of fixed-width integers at a byte pointer.
/// The device link is little-endian on the wire whatever the host order.
namespace kivo::core::frame::le {

template <class U>
  requires std::is_unsigned_v<U>
inline void store(std::uint8_t* out, U v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(U) > 1) v = std::byteswap(v);
  std::memcpy(out, &v, sizeof v);
}

template <class U>
  requires std::is_unsigned_v<U>
inline U load(const std::uint8_t* in) {
  U v;
  std::memcpy(&v, in, sizeof v);
  if constexpr (std::endian::native == std::endian::big && sizeof(U) > 1) v = std::byteswap(v);
  return v;
}

}  // namespace kivo::core::frame::le
