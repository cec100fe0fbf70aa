#pragma once

#include <cstdint>

/// The format byte that selects a payload codec.
namespace kivo::core::payload {

/// Payload format of a resource, one byte: 0 postcard (the default), 1 JSON,
/// 2 little-endian bytes. Any byte of 3 or more is taken as 2.
enum class PayloadFormat : std::uint8_t { Postcard = 0, Json = 1, LeBytes = 2 };

/// The byte that names `format` on the wire and in a capability entry.
constexpr std::uint8_t format_byte(PayloadFormat format) {
  return static_cast<std::uint8_t>(format);
}

/// The format a raw format byte selects.
constexpr PayloadFormat payload_format(std::uint8_t byte) {
  return byte == format_byte(PayloadFormat::Postcard) ? PayloadFormat::Postcard
         : byte == format_byte(PayloadFormat::Json)   ? PayloadFormat::Json
                                                      : PayloadFormat::LeBytes;
}

}  // namespace kivo::core::payload
