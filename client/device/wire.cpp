/*
 * Builds the client's error for an oversized SET value and turns a response's status prefix into
 * success or a typed error.
 */
#include "client/device/wire.hpp"

#include <string>
#include <utility>

#include <fmt/core.h>

#include "core/frame/messages.hpp"

namespace kivo::client::wire {

namespace fr = core::frame;

ClientError set_value_too_large(ClientError cause) {
  // The text is formatted before cause is moved from, because cause.text() has to be read first.
  std::string text = fmt::format("{} (a SET carries at most {} bytes)", cause.text(),
                                 fr::request::kSetValueCapacity);
  return ClientError::wrapping(std::move(cause), std::move(text));
}

Result<void> check_status(std::span<const std::uint8_t> payload) {
  auto status = fr::payload::decode_response_status(payload);
  if (!status) return std::unexpected(deserialize_error());
  if (status->code != 0) {
    return std::unexpected(
        protocol_error(fr::ProtocolError::server_error(fr::status_from_code(status->code))));
  }
  return {};
}

}  // namespace kivo::client::wire
