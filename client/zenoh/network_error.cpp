/*
 * Turns a network error into display text: two kinds get a prefix, the others return their stored
 * text unchanged.
 */
#include "client/zenoh/network_error.hpp"

#include <fmt/core.h>

namespace kivo::client {

std::string ZenohError::message() const {
  switch (kind) {
    case Kind::Zenoh: return fmt::format("Zenoh error: {}", text);
    case Kind::Device: return fmt::format("Device error: {}", text);
    case Kind::BadDocument:
    case Kind::Unpageable:
    case Kind::ConfigRefused:
    case Kind::WatchFailed: break;
  }
  return text;
}

}  // namespace kivo::client
