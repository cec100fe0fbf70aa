#pragma once

#include <cstdint>

#include "client/error.hpp"
#include "core/frame/frame.hpp"

namespace kivo::client::stream {

/// The stream id a device grants in its reply to a PUBLISH_OPEN or
/// SUBSCRIBE (`request_type`), or why the reply grants none. Both the
/// stream manager and the actor read the reply this way, so they agree on
/// which stream it opened.
[[nodiscard]] Result<std::uint16_t> granted_stream_id(const core::frame::Frame& reply,
                                                      std::uint8_t request_type);

}  // namespace kivo::client::stream
