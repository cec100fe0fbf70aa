/*
 * Turns the client's error values into text in two forms: message() gives a readable sentence,
 * debug_text() gives the name of the case with its fields. The methods switch on the stored kind
 * and read just the fields that kind uses, so text_ may be a path, a serial number or a reason.
 * ClientError wraps transport and session errors and nests their text inside its own, in the same
 * form. Nothing here changes an error or keeps state.
 */
#include "client/error.hpp"

#include <fmt/core.h>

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
  // Reached only when kind_ holds none of the listed values. The switch has no default, so the
  // compiler can warn when a new kind lacks a case.
  return {};
}

std::string SessionError::message() const {
  switch (kind_) {
    case Kind::NotEstablished: return "Session not established";
    case Kind::AlreadyExists: return "Session already exists";
    // The state case reads the two text fields, the ID case below the two id fields; a new case
    // must not mix the pairs.
    case Kind::InvalidState:
      return fmt::format("Invalid session state: expected {}, got {}", expected_text_, got_text_);
    case Kind::SessionIdMismatch:
      return fmt::format("Session ID mismatch: expected {}, got {}", expected_id_, got_id_);
    case Kind::HeartbeatTimeout: return "Heartbeat timeout";
  }
  return {};
}

std::string ZenohProxyError::message() const {
  switch (kind_) {
    case Kind::QueryFailed: return fmt::format("Zenoh query error: {}", text_);
    case Kind::NoReply: return "No reply from Zenoh queryable";
    case Kind::PutFailed: return fmt::format("Zenoh put error: {}", text_);
    case Kind::SubscribeFailed: return fmt::format("Zenoh subscribe error: {}", text_);
  }
  return {};
}

// The leading space and the number 4 continue the three-point list in the ConnectionTimeout
// message, to which this text is appended. Without a timeout the result is empty and the list ends
// at point 3; with 3000 it says that no answer came within 3000 ms.
std::string connection_timeout_waited(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return {};
  return fmt::format(" 4) The request time-out: no answer came within {} ms "
                     "(ConnectOptions.timeout_ms)",
                     *timeout_ms);
}

std::string ClientError::message() const {
  // This check comes before the switch and overrides the kind: an error for which it holds reads
  // as a protocol error with text_, whatever kind_ says. debug_text() starts with the same check,
  // and the two have to stay in step.
  if (reads_as_protocol()) return fmt::format("Protocol error: {}", text_);
  switch (kind_) {
    // The inner message follows the prefix, so a closed connection reads "Transport error:
    // Connection closed".
    case Kind::Transport: return fmt::format("Transport error: {}", transport_.message());
    case Kind::Protocol:
    // Internal shares the protocol wording, so the text does not tell the two apart.
    case Kind::Internal: return fmt::format("Protocol error: {}", text_);
    case Kind::Session: return fmt::format("Session error: {}", session_.message());
    case Kind::DeviceNotFound: return "No device found";
    // text_ holds the serial numbers found and count_ the number of devices; Lagged uses the same
    // count_ for messages.
    case Kind::MultipleDevicesFound:
      return fmt::format("Found {} devices, please specify SN to connect. Available: {}", count_,
                         text_);
    case Kind::SnNotFound: return fmt::format("Device with SN '{}' not found", text_);
    case Kind::ConnectionTimeout:
      return "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) "
             "Device static IP configuration 3) Firewall settings" +
             connection_timeout_waited(timeout_ms_);
    case Kind::OperationTimeout: return "Operation timeout - device not responding";
    case Kind::Disconnected: return "Disconnected";
    case Kind::SchemaMismatch:
      return fmt::format("Schema mismatch for '{}': expected {}, got {}", text_,
                         base::num::hex_upper(expected_, 4), base::num::hex_upper(actual_, 4));
    case Kind::PathNotFound: return fmt::format("Resource path not found: {}", text_);
    case Kind::InvalidPath: return fmt::format("Invalid path format: {}", text_);
    case Kind::DeserializeError: return "Deserialize error";
    case Kind::SerializeError: return "Serialize error";
    case Kind::NoData: return "No data available";
    case Kind::CurrentThreadRuntimeNotSupported:
      return "Sync API not supported in current-thread runtime. Please use async API instead.";
    case Kind::ClockJump:
      return fmt::format("Client wall clock jumped during sync: utc_delta={}us, mono_delta={}us",
                         utc_delta_us_, mono_delta_us_);
    case Kind::InvalidConfig: return fmt::format("Invalid configuration: {}", text_);
    case Kind::Unsupported: return fmt::format("Operation not supported by backend: {}", text_);
    case Kind::Lagged: return fmt::format("Subscription lagged by {} messages", count_);
  }
  return {};
}

}  // namespace kivo::client

namespace kivo::client {

// The {:?} format quotes and escapes the text, so quotes or line breaks inside it stay visible: Io
// with the text refused gives Io("refused").
std::string TransportError::debug_text() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({:?})", text_);
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::SendFailed: return "SendFailed";
    case Kind::RecvFailed: return "RecvFailed";
    case Kind::InvalidAddress: return fmt::format("InvalidAddress({:?})", text_);
  }
  return {};
}

std::string SessionError::debug_text() const {
  switch (kind_) {
    case Kind::NotEstablished: return "NotEstablished";
    case Kind::AlreadyExists: return "AlreadyExists";
    case Kind::InvalidState:
      return fmt::format("InvalidState {{ expected: {:?}, got: {:?} }}", expected_text_, got_text_);
    // Doubled braces print as single ones, and the IDs are not quoted: 7 and 9 give
    // SessionIdMismatch { expected: 7, got: 9 }.
    case Kind::SessionIdMismatch:
      return fmt::format("SessionIdMismatch {{ expected: {}, got: {} }}", expected_id_, got_id_);
    case Kind::HeartbeatTimeout: return "HeartbeatTimeout";
  }
  return {};
}

std::string ClientError::debug_text() const {
  if (reads_as_protocol()) return fmt::format("Protocol({:?})", text_);
  switch (kind_) {
    // The inner debug text is nested in parentheses, as in Transport(Io("refused")).
    case Kind::Transport: return fmt::format("Transport({})", transport_.debug_text());
    case Kind::Protocol:
    case Kind::Internal: return fmt::format("Protocol({:?})", text_);
    case Kind::Session: return fmt::format("Session({})", session_.debug_text());
    case Kind::DeviceNotFound: return "DeviceNotFound";
    case Kind::MultipleDevicesFound:
      return fmt::format("MultipleDevicesFound {{ count: {}, sns: {:?} }}", count_, text_);
    case Kind::SnNotFound: return fmt::format("SnNotFound {{ sn: {:?} }}", text_);
    // The timeout is left out, so two errors that differ only in timeout_ms_ give the same debug
    // text but different messages.
    case Kind::ConnectionTimeout: return "ConnectionTimeout";
    case Kind::OperationTimeout: return "OperationTimeout";
    case Kind::Disconnected: return "Disconnected";
    // The two values print in decimal here, while message() passes them through hex_upper, so the
    // same mismatch shows different digits in the two forms.
    case Kind::SchemaMismatch:
      return fmt::format("SchemaMismatch {{ path: {:?}, expected: {}, actual: {} }}", text_,
                         expected_, actual_);
    case Kind::PathNotFound: return fmt::format("PathNotFound({:?})", text_);
    case Kind::InvalidPath: return fmt::format("InvalidPath({:?})", text_);
    case Kind::DeserializeError: return "DeserializeError";
    case Kind::SerializeError: return "SerializeError";
    case Kind::NoData: return "NoData";
    case Kind::CurrentThreadRuntimeNotSupported: return "CurrentThreadRuntimeNotSupported";
    case Kind::ClockJump:
      return fmt::format("ClockJump {{ utc_delta_us: {}, mono_delta_us: {} }}", utc_delta_us_,
                         mono_delta_us_);
    case Kind::InvalidConfig: return fmt::format("InvalidConfig({:?})", text_);
    case Kind::Unsupported: return fmt::format("Unsupported({:?})", text_);
    case Kind::Lagged: return fmt::format("Lagged({})", count_);
  }
  return {};
}

}  // namespace kivo::client
