#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/payload/errors.hpp"
#include "core/payload/types.hpp"

/// Per-type entries of the payload codecs. Declarations only: each payload
/// type is instantiated once in generated code (see codec_impl.hpp).
namespace kivo::core::payload {

/// Size of the zero-filled scratch area a typed postcard encode writes into;
/// it bounds every postcard payload the stream layer sends.
inline constexpr std::size_t kPostcardScratchSize = 4096;

/// Writes the postcard form of `value` from the start of `out`; the count
/// written, or the buffer-full kind when it does not fit.
template <class T>
[[nodiscard]] std::expected<std::size_t, PostcardError> postcard_encode_fields(
    const T& value, std::span<std::uint8_t> out);

/// The postcard form of `value` in a buffer that grows as needed.
template <class T>
std::vector<std::uint8_t> postcard_encode(const T& value);

/// Reads a T from the start of `in`; bytes after the value are ignored.
template <class T>
[[nodiscard]] std::expected<T, PostcardError> postcard_decode(std::span<const std::uint8_t> in);

/// Appends the compact JSON text of `value` to `out`.
template <class T>
void json_encode_fields(const T& value, std::string& out);

/// The compact JSON text of `value`.
template <class T>
std::string json_encode(const T& value);

/// Reads one JSON value of T; only whitespace may follow it.
template <class T>
[[nodiscard]] std::expected<T, JsonError> decode_json_payload(std::string_view text);

/// Decodes a payload in the given format (a byte of 2 or more is little-endian
/// bytes, which only the byte sequence has).
template <Decodable T>
[[nodiscard]] std::expected<T, TypedDecodeError> decode_typed_payload(
    std::span<const std::uint8_t> payload, std::uint8_t format);

/// Encodes a value in the given format: postcard through the 4096-byte
/// scratch area, JSON without bound, little-endian bytes for the byte
/// sequence only.
template <StreamCodable T>
[[nodiscard]] std::expected<std::vector<std::uint8_t>, TypedEncodeError> encode_typed_payload(
    const T& value, std::uint8_t format);

}  // namespace kivo::core::payload
