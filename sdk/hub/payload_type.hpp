#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/payload/codec.hpp"
#include "core/payload/types.hpp"
#include "core/schema/visit_type_id.hpp"

/// The payload types a subscription takes and what it needs of each, apart
/// from the hub, so that a declaration of a typed subscription stays light.
namespace kivo::sdk::hub {

/// Records with a schema id but no typed decoder, such as those a family's
/// handler makes in the process: a subscriber reads their postcard form.
template <class T>
concept HandlerRecord = core::schema::Payload<T> && !core::payload::Decodable<T>;

/// Reads a handler record's postcard form; fails with the typed decoders'
/// "Failed to deserialize {type path}: {cause}" text.
template <HandlerRecord T>
[[nodiscard]] std::expected<T, std::string> decode_handler_record(
    std::span<const std::uint8_t> payload) {
  auto v = core::payload::postcard_decode<T>(payload);
  if (!v) {
    return std::unexpected("Failed to deserialize " +
                           std::string(core::schema::PayloadTraits<T>::display_name) + ": " +
                           v.error().message());
  }
  return std::move(*v);
}

/// Payload types a subscription decodes: those with a typed decoder, and
/// handler records.
template <class T>
concept SubscribablePayload = core::payload::Decodable<T> || HandlerRecord<T>;

/// What the typed operations need of T: its id and its full type path.
struct PayloadType {
  std::uint16_t id = 0;
  std::string_view type_path;
};

template <SubscribablePayload T>
constexpr PayloadType payload_type() {
  return {core::schema::PayloadTraits<T>::id, core::schema::PayloadTraits<T>::display_name};
}

}  // namespace kivo::sdk::hub
