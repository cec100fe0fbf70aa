#pragma once

#include <cstdint>
#include <variant>

#include "client/stream/channels.hpp"
#include "client/stream/manager.hpp"
#include "client/stream/raw_publisher.hpp"

namespace kivo::client::stream {

/// A host-to-device stream of the device link, owned by one publisher.
struct LinkRoute {
  StreamManager streams;
  CancelSender cancel;
  std::uint16_t stream_id = 0;
};

/// Where a typed publisher sends its encoded values: a host-to-device
/// stream of the device link, or a raw publisher (network-reached devices).
using PublishRoute = std::variant<LinkRoute, RawPublisher>;

}  // namespace kivo::client::stream
