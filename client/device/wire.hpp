#pragma once

#include <cstdint>
#include <span>

#include "client/error.hpp"
#include "core/frame/errors.hpp"

/// Frame and status helpers shared by the session's exchanges.
namespace kivo::client::wire {

/// A device-link protocol failure as the client reports it, kept typed.
inline ClientError protocol_error(const core::frame::ProtocolError& e) {
  return ClientError::protocol(e);
}
inline ClientError deserialize_error() {
  return protocol_error(core::frame::ProtocolError::deserialize_error());
}
inline ClientError serialize_error() {
  return protocol_error(core::frame::ProtocolError::serialize_error());
}

/// `cause`, the failure of a SET whose value no frame carries, with its kind
/// and fields, its text naming the limit: "{text} (a SET carries at most
/// 1475 bytes)".
ClientError set_value_too_large(ClientError cause);

/// Checks a response's status prefix: under 3 bytes "Payload deserialize
/// error", a non-zero status the device-status error (codes of 21 and up
/// as 1).
[[nodiscard]] Result<void> check_status(std::span<const std::uint8_t> payload);

}  // namespace kivo::client::wire
