#pragma once

#include <cstdint>

namespace kivo::client::session {

/// How a device session is opened.
enum class SessionMode : std::uint8_t {
  /// Attach as a client when the device answers on the network, else as
  /// `Router` would.
  Auto = 0,
  /// A router of its own, with the router connect endpoints; as `Client`
  /// when there are none.
  Router = 1,
  /// A client, through the client endpoint or scouting.
  Client = 2,
};

}  // namespace kivo::client::session
