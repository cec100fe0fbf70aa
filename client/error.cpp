#include "client/error.hpp"

#include <fmt/format.h>

#include "base/num_text.hpp"

namespace kivo::client {

std::string TransportError::message() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("IO error: {}", text_);
    case Kind::ConnectionClosed: return "Connection closed";
    case Kind::SendFailed: return "Send failed";
    case Kind::RecvFailed: return "Receive failed";
    case Kind::InvalidAddress: return fmt::format("Invalid address: {}", text_);
  }
  return {};
}

std::string ClientError::message() const {
  switch (kind_) {
    case Kind::Transport: return fmt::format("Transport error: {}", transport_.message());
    case Kind::Protocol: return fmt::format("Protocol error: {}", text_);
    case Kind::OperationTimeout: return "Operation timeout - device not responding";
    case Kind::Disconnected: return "Disconnected";
    case Kind::SchemaMismatch:
      return fmt::format("Schema mismatch for '{}': expected {}, got {}", text_,
                         base::num::hex_upper(expected_, 4), base::num::hex_upper(actual_, 4));
    case Kind::PathNotFound: return fmt::format("Resource path not found: {}", text_);
    case Kind::DeserializeError: return "Deserialize error";
    case Kind::SerializeError: return "Serialize error";
    case Kind::NoData: return "No data available";
    case Kind::CurrentThreadRuntimeNotSupported:
      return "Sync API not supported in current-thread runtime. Please use async API instead.";
    case Kind::Lagged: return fmt::format("Subscription lagged by {} messages", count_);
  }
  return {};
}

}  // namespace kivo::client
