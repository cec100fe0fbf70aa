/*
 * Converts typed values to payload bytes and back, with a format byte choosing postcard, JSON or
 * little-endian bytes. The typed pair maps the byte to a format, calls the postcard or JSON entry
 * of the type and turns that codec's error into one that names the format. Those entries are thin
 * wrappers that set up a writer or reader and hand the value on. Nothing is kept between calls.
 * Code that includes just the declarations needs its payload type instantiated once through the
 * macros at the end, or its calls fail to link.
 */
#pragma once

#include <array>

#include <fmt/core.h>

#include "core/payload/codec.hpp"
#include "core/payload/json_reader.hpp"
#include "core/payload/json_writer.hpp"
#include "core/payload/postcard.hpp"

/// Definitions of the per-type entries of codec.hpp. Included only by the
/// files that instantiate them (generated code and tests).
namespace kivo::core::payload {

template <class T>
std::expected<std::size_t, PostcardError> postcard_encode_fields(const T& value,
                                                                 std::span<std::uint8_t> out) {
  // The writer is bounded by out, and a false from postcard_write is reported as a full buffer.
  SpanWriter w(out);
  if (!postcard_write(w, value)) {
    return std::unexpected(PostcardError{PostcardErrorKind::SerializeBufferFull});
  }
  return w.written();
}

template <class T>
std::vector<std::uint8_t> postcard_encode(const T& value) {
  std::vector<std::uint8_t> out;
  VecWriter w(out);
  (void)postcard_write(w, value);  // a growing buffer cannot be full
  return out;
}

template <class T>
std::expected<T, PostcardError> postcard_decode(std::span<const std::uint8_t> in) {
  PostcardReader r(in);
  // T has to be default constructible, as postcard_read fills an existing value in place. On an
  // error the partly filled value is dropped.
  T value{};
  KIVO_TRY(postcard_read(r, value));
  return value;
}

template <class T>
void json_encode_fields(const T& value, std::string& out) {
  json_write(out, value);
}

template <class T>
std::string json_encode(const T& value) {
  std::string out;
  out.reserve(128);
  json_write(out, value);
  return out;
}

template <class T>
std::expected<T, JsonError> decode_json_payload(std::string_view text) {
  return json_decode<T>(text);
}

template <Decodable T>
std::expected<T, TypedDecodeError> decode_typed_payload(std::span<const std::uint8_t> payload,
                                                        std::uint8_t format) {
  constexpr std::string_view kName = type_name<T>();
  // payload_format maps every byte onto one of the three formats, so 7, say, lands in the LeBytes
  // case.
  switch (payload_format(format)) {
    case PayloadFormat::Postcard: {
      auto v = postcard_decode<T>(payload);
      if (!v) {
        std::string cause = v.error().message();
        // The detail copies cause in, so it has to be built before cause is moved into the error.
        std::string detail = fmt::format("Failed to deserialize {}: {}", kName, cause);
        return std::unexpected(
            TypedDecodeError{PayloadFormat::Postcard, std::move(cause), std::move(detail)});
      }
      // Without the move the decoded T would be copied, because the return type is a different
      // expected from that of v.
      return std::move(*v);
    }
    case PayloadFormat::Json: {
      std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
      auto v = decode_json_payload<T>(text);
      if (!v) {
        std::string cause = v.error().message();
        std::string detail = fmt::format("Failed to deserialize {} from JSON: {}", kName, cause);
        return std::unexpected(
            TypedDecodeError{PayloadFormat::Json, std::move(cause), std::move(detail)});
      }
      return std::move(*v);
    }
    case PayloadFormat::LeBytes:
      // Chosen at compile time, since another T need not be constructible from a byte range. The
      // byte vector takes the payload as it stands, so an empty payload gives an empty vector.
      if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return T(payload.begin(), payload.end());
      } else {
        std::string cause = fmt::format("{} does not support le_bytes deserialization", kName);
        std::string detail =
            fmt::format("Failed to deserialize {} from LE bytes: {}", kName, cause);
        return std::unexpected(
            TypedDecodeError{PayloadFormat::LeBytes, std::move(cause), std::move(detail)});
      }
  }
  return std::unexpected(TypedDecodeError{});  // unreachable: every format is handled
}

template <StreamCodable T>
std::expected<std::vector<std::uint8_t>, TypedEncodeError> encode_typed_payload(
    const T& value, std::uint8_t format) {
  switch (payload_format(format)) {
    case PayloadFormat::Postcard: {
      std::array<std::uint8_t, kPostcardScratchSize> scratch;  // only the written part is read
      // A value whose postcard form needs 4097 bytes fails here, and the postcard message becomes
      // the cause.
      auto n = postcard_encode_fields(value, scratch);
      if (!n) return std::unexpected(TypedEncodeError{PayloadFormat::Postcard, n.error().message()});
      // Copies just the n bytes written: a value that takes 10 bytes yields a vector of 10, not
      // 4096.
      return std::vector<std::uint8_t>(scratch.begin(),
                                       scratch.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    case PayloadFormat::Json: {
      std::string text = json_encode(value);
      return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    case PayloadFormat::LeBytes:
      if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        // Returns a copy of the bytes with no length in front, the form that the decoder's
        // little-endian case reads back.
        return value;
      } else {
        return std::unexpected(TypedEncodeError{
            PayloadFormat::LeBytes,
            fmt::format("{} does not support le_bytes serialization", type_name<T>())});
      }
  }
  return std::unexpected(TypedEncodeError{});  // unreachable: every format is handled
}

}  // namespace kivo::core::payload

/// Instantiates the postcard and JSON entries of one payload type.
#define KIVO_PAYLOAD_INSTANTIATE_CODECS(T)                                                    \
  template std::expected<std::size_t, ::kivo::core::payload::PostcardError>                   \
  kivo::core::payload::postcard_encode_fields<T>(const T&, std::span<std::uint8_t>);          \
  template std::vector<std::uint8_t> kivo::core::payload::postcard_encode<T>(const T&);       \
  template std::expected<T, ::kivo::core::payload::PostcardError>                             \
  kivo::core::payload::postcard_decode<T>(std::span<const std::uint8_t>);                     \
  template void kivo::core::payload::json_encode_fields<T>(const T&, std::string&);           \
  template std::string kivo::core::payload::json_encode<T>(const T&);                         \
  template std::expected<T, ::kivo::core::payload::JsonError>                                 \
  kivo::core::payload::decode_json_payload<T>(std::string_view)

/// Instantiates `decode_typed_payload` (groups A, B, C).
#define KIVO_PAYLOAD_INSTANTIATE_DECODE(T)                                       \
  template std::expected<T, ::kivo::core::payload::TypedDecodeError>             \
  kivo::core::payload::decode_typed_payload<T>(std::span<const std::uint8_t>, std::uint8_t)

/// Instantiates `encode_typed_payload` (group A).
#define KIVO_PAYLOAD_INSTANTIATE_ENCODE(T)                                         \
  template std::expected<std::vector<std::uint8_t>, ::kivo::core::payload::TypedEncodeError> \
  kivo::core::payload::encode_typed_payload<T>(const T&, std::uint8_t)
