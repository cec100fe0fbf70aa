#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "sdk/algorithms/file_error.hpp"

/// NumPy `.npy` arrays read from memory. Files come from outside: every
/// size is checked against the bytes present before anything is read.
namespace kivo::sdk::algorithms::npy {

/// A parsed array that borrows the bytes it was parsed from.
struct Array {
  /// The header's "descr" as written, for example "<f4" or "|u1".
  std::string descr;
  std::vector<std::uint64_t> shape;
  /// Elements (the product of `shape`; 1 for a scalar).
  std::uint64_t count = 0;
  /// Exactly `count` elements of the item size of `descr`.
  std::span<const std::uint8_t> data;
};

/// Parses format versions 1 to 3. Errors: a bad magic or version, a header
/// beyond the bytes, a header that is not the dict NumPy writes, a shape
/// whose element count overflows, or data that is not exactly that count of
/// items.
[[nodiscard]] std::expected<Array, FileFormatError> parse(std::span<const std::uint8_t> bytes);

/// The elements in stored order. Each accepts only its own type: f4 or f8
/// in either byte order, u1; anything else (booleans included) is an error
/// naming the stored type.
[[nodiscard]] std::expected<std::vector<float>, FileFormatError> as_f32(const Array& a);
[[nodiscard]] std::expected<std::vector<double>, FileFormatError> as_f64(const Array& a);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, FileFormatError> as_u8(const Array& a);

}  // namespace kivo::sdk::algorithms::npy
