#include "sdk/error/client_errors.hpp"

#include <fmt/core.h>

namespace kivo::sdk {

namespace {

// The words the mapping is written in, for a protocol error that came as
// text alone: a network peer's reply or a device library's message, where
// no status crossed.
constexpr std::string_view kAlreadyExists = "Session already exists";

// A device that refused a session: by the status of the failed exchange
// where the error kept it, else by the words.
bool session_already_exists(const client::ClientError& e) {
  if (const auto& link = e.protocol_error()) {
    return link->kind() == core::frame::ProtocolError::Kind::ServerError &&
           link->status() == core::frame::ProtocolStatus::SessionAlreadyExists;
  }
  // A refused stream's status is told as a number: no session refusal.
  if (e.device_status()) return false;
  return e.text().find(kAlreadyExists) != std::string::npos;
}

}  // namespace

SdkError from_client_error(client::ClientError e) {
  using K = client::ClientError::Kind;
  // Reported as the protocol error it reads as, whatever its kind.
  if (e.kind() == K::Protocol || e.reads_as_protocol()) {
    if (session_already_exists(e)) return SdkError::SessionAlreadyExists{};
    return SdkError::internal(e.message());
  }
  switch (e.kind()) {
    case K::Session:
      if (e.session_error().kind() == client::SessionError::Kind::AlreadyExists) {
        return SdkError::SessionAlreadyExists{};
      }
      return SdkError::internal(e.message());
    case K::DeviceNotFound:
    case K::SnNotFound:
      return SdkError::DeviceNotFound{};
    case K::ConnectionTimeout:
      return SdkError::ConnectionTimeout{e.timeout_ms()};
    case K::ClockJump:
      return SdkError::ClockJump{e.utc_delta_us(), e.mono_delta_us()};
    case K::InvalidConfig:
      return SdkError::InvalidConfig{e.text()};
    case K::Unsupported:
      return SdkError::Unsupported{e.text()};
    case K::OperationTimeout:
      return SdkError::OperationTimeout{};
    case K::Disconnected:
      return SdkError::Disconnected{};
    case K::SchemaMismatch:
      return SdkError::SchemaMismatch{e.text(), e.expected(), e.actual()};
    case K::PathNotFound:
      return SdkError::PathNotFound{e.text()};
    case K::DeserializeError:
      return SdkError::Deserialization{"from client"};
    case K::SerializeError:
      return SdkError::Serialization{};
    case K::NoData:
      return SdkError::NoData{};
    case K::Protocol:
    case K::Internal:
    case K::Transport:
    case K::MultipleDevicesFound:
    case K::InvalidPath:
    case K::CurrentThreadRuntimeNotSupported:
    case K::Lagged:
      return SdkError::internal(e.message());
  }
  return SdkError::internal(e.message());
}

SdkError from_client_error_at(client::ClientError e, std::string_view path) {
  if (e.kind() == client::ClientError::Kind::PathNotFound) {
    return SdkError::PathNotFound{std::string(path)};
  }
  return from_client_error(std::move(e));
}

SdkError from_retargeting(std::string_view text) {
  return SdkError::Algorithm{fmt::format("retargeting: {}", text)};
}

}  // namespace kivo::sdk
