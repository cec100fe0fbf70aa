#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <type_traits>

/// LEB128 varints as postcard writes them: 7 bits per byte, least
/// significant group first, high bit set on every byte but the last. Signed
/// values are zigzag-encoded first. Readers are strict: a varint may take at
/// most ceil(bits / 7) bytes and its last byte may not carry bits beyond the
/// type's width.
namespace kivo::core::varint {

enum class VarintError : std::uint8_t {
  /// The input ended inside the varint.
  Truncated,
  /// No terminating byte within the type's maximum length, or bits beyond
  /// the type's width.
  BadVarint,
};

/// Longest encoding of an unsigned type of `Bits` bits.
template <class U>
inline constexpr std::size_t kMaxBytes = (std::numeric_limits<U>::digits + 6) / 7;

/// Bytes the encoding of `v` takes.
template <std::unsigned_integral U>
constexpr std::size_t encoded_size(U v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v = static_cast<U>(v >> 7);
    ++n;
  }
  return n;
}

/// Writes `v` to `out` (which must hold `kMaxBytes<U>` bytes); returns the
/// count written.
template <std::unsigned_integral U>
constexpr std::size_t encode(U v, std::uint8_t* out) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>((v & 0x7F) | 0x80);
    v = static_cast<U>(v >> 7);
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

template <std::signed_integral S>
constexpr std::make_unsigned_t<S> zigzag(S v) {
  using U = std::make_unsigned_t<S>;
  return static_cast<U>((static_cast<U>(v) << 1) ^
                        static_cast<U>(v >> (std::numeric_limits<S>::digits)));
}

template <std::unsigned_integral U>
constexpr std::make_signed_t<U> unzigzag(U v) {
  using S = std::make_signed_t<U>;
  return static_cast<S>((v >> 1) ^ static_cast<U>(-static_cast<S>(v & 1)));
}

/// Reads one varint of type U from `in` starting at `pos`; advances `pos`
/// past it on success.
template <std::unsigned_integral U>
constexpr std::expected<U, VarintError> decode(std::span<const std::uint8_t> in,
                                               std::size_t& pos) {
  constexpr std::size_t kMax = kMaxBytes<U>;
  constexpr int kBits = std::numeric_limits<U>::digits;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMax; ++i) {
    if (pos + i >= in.size()) return std::unexpected(VarintError::Truncated);
    std::uint8_t byte = in[pos + i];
    std::uint64_t group = byte & 0x7Fu;
    int shift = static_cast<int>(7 * i);
    if (i + 1 == kMax) {
      // The last permitted byte must terminate and hold only the bits left.
      if ((byte & 0x80u) != 0) return std::unexpected(VarintError::BadVarint);
      int left = kBits - shift;
      if (left < 7 && (group >> left) != 0) return std::unexpected(VarintError::BadVarint);
    }
    value |= group << shift;
    if ((byte & 0x80u) == 0) {
      pos += i + 1;
      return static_cast<U>(value);
    }
  }
  return std::unexpected(VarintError::BadVarint);
}

}  // namespace kivo::core::varint
