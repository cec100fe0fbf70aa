#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/log.hpp"
#include "client/error.hpp"
#include "core/payload/codec.hpp"

namespace kivo::client::stream {

/// Encodes `value` in a resource's payload format. Every failure is
/// `SerializeError`; only the JSON and little-endian causes are logged.
template <class T>
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_typed_payload(const T& value,
                                                                     std::uint8_t format) {
  auto bytes = core::payload::encode_typed_payload(value, format);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().format) {
    case core::payload::PayloadFormat::Postcard:
      break;
    case core::payload::PayloadFormat::Json:
      KIVO_DEBUG("kivo_client::stream", "JSON serialize error: {}", bytes.error().cause);
      break;
    case core::payload::PayloadFormat::LeBytes:
      KIVO_DEBUG("kivo_client::stream", "LE bytes serialize error: {}", bytes.error().cause);
      break;
  }
  return std::unexpected(ClientError::serialize_error());
}

/// A value of some payload type to send, the type erased: its encoder and
/// the value, which stays the caller's and must outlive the send.
struct ErasedPayload {
  using Encode = Result<std::vector<std::uint8_t>> (*)(const void* value, std::uint8_t format);
  Encode encode = nullptr;
  const void* value = nullptr;

  [[nodiscard]] Result<std::vector<std::uint8_t>> encoded(std::uint8_t format) const {
    return encode(value, format);
  }
};

/// `encode_typed_payload` of the T behind `value`.
template <class T>
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_erased(const void* value,
                                                              std::uint8_t format) {
  return encode_typed_payload(*static_cast<const T*>(value), format);
}

template <class T>
ErasedPayload erase_payload(const T& value) {
  return {&encode_erased<T>, &value};
}

/// Decodes a stream value in a resource's payload format.
template <class T>
[[nodiscard]] Result<T> decode_typed_payload(std::span<const std::uint8_t> payload,
                                             std::uint8_t format) {
  auto value = core::payload::decode_typed_payload<T>(payload, format);
  if (value) return std::move(*value);
  KIVO_DEBUG("kivo_client::stream", "Typed decode error: {}", value.error().message());
  return std::unexpected(ClientError::deserialize_error());
}

}  // namespace kivo::client::stream
