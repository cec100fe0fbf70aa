#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "sdk/algorithms/file_error.hpp"

/// Safetensors files read from memory: an 8-byte little-endian header
/// length, a JSON header naming each tensor's dtype, shape and byte range,
/// then the data. Files come from outside: every range is checked before use.
namespace kivo::sdk::algorithms::safetensors {

/// One tensor, borrowing the bytes the file was parsed from.
struct Tensor {
  std::string dtype;  ///< as written: "F32", "BF16", ...
  std::vector<std::uint64_t> shape;
  std::span<const std::uint8_t> bytes;
};

struct File {
  std::map<std::string, Tensor, std::less<>> tensors;
};

/// Errors: a header length beyond the file, a header that is not a JSON
/// object of tensor entries, an entry without a string dtype, a shape of
/// non-negative integers or two ordered `data_offsets` inside the data.
/// "__metadata__" is skipped.
[[nodiscard]] std::expected<File, FileFormatError> parse(std::span<const std::uint8_t> bytes);

}  // namespace kivo::sdk::algorithms::safetensors
