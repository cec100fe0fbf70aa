/*
 * Turns a Zenoh failure into readable text, adding the stored detail except when no reply came; a
 * kind matching no case gives an empty string.
 */
#include "client/network_put.hpp"

#include <fmt/format.h>

namespace kivo::client {

std::string ZenohProxyError::message() const {
  switch (kind_) {
    case Kind::QueryFailed: return fmt::format("Zenoh query error: {}", text_);
    case Kind::NoReply: return "No reply from Zenoh queryable";
    case Kind::PutFailed: return fmt::format("Zenoh put error: {}", text_);
    case Kind::SubscribeFailed: return fmt::format("Zenoh subscribe error: {}", text_);
  }
  return {};
}

}  // namespace kivo::client
