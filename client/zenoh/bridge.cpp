#include "client/zenoh/bridge.hpp"

#include <fmt/format.h>

namespace kivo::client::bridge {

bool is_transient(const ClientError& error) {
  using K = ClientError::Kind;
  switch (error.kind()) {
    case K::Transport:
    case K::ConnectionTimeout:
    case K::OperationTimeout:
    case K::Disconnected:
    case K::NoData:
    case K::ClockJump:
    case K::Lagged:
      return true;
    case K::Session: {
      using S = SessionError::Kind;
      switch (error.session_error().kind()) {
        case S::NotEstablished:
        case S::HeartbeatTimeout:
          return true;
        case S::AlreadyExists:
        case S::InvalidState:
        case S::SessionIdMismatch:
          return false;
      }
      return false;
    }
    case K::Protocol:
    case K::DeviceNotFound:
    case K::MultipleDevicesFound:
    case K::SnNotFound:
    case K::SchemaMismatch:
    case K::PathNotFound:
    case K::InvalidPath:
    case K::DeserializeError:
    case K::SerializeError:
    case K::CurrentThreadRuntimeNotSupported:
    case K::InvalidConfig:
    case K::Unsupported:
      return false;
  }
  return false;
}

std::string retry_text(std::chrono::milliseconds delay) {
  auto ms = delay.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Seconds with the decimals needed: 1.6s, 3.2s, 5s, 1.25s.
  auto text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

}  // namespace kivo::client::bridge
