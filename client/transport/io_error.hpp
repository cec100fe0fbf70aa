#pragma once

#include <system_error>

#include "client/error.hpp"

namespace kivo::client::transport {

/// `TransportError::Io` carrying the error's display text.
inline TransportError io_error_text(const std::error_code& ec) {
  return TransportError::io(ec.message());
}

}  // namespace kivo::client::transport
