#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "core/frame/errors.hpp"

namespace kivo::client {

/// Error of a transport operation.
class TransportError {
 public:
  using IsDisplayError = void;

  enum class Kind : std::uint8_t { Io, ConnectionClosed, SendFailed, RecvFailed, InvalidAddress };

  /// The operating system's error text.
  static TransportError io(std::string text) { return TransportError(Kind::Io, std::move(text)); }
  static TransportError connection_closed() { return TransportError(Kind::ConnectionClosed); }
  static TransportError send_failed() { return TransportError(Kind::SendFailed); }
  static TransportError recv_failed() { return TransportError(Kind::RecvFailed); }
  static TransportError invalid_address(std::string text) {
    return TransportError(Kind::InvalidAddress, std::move(text));
  }

  Kind kind() const { return kind_; }
  /// `Io` and `InvalidAddress`: the carried text.
  const std::string& text() const { return text_; }
  std::string message() const;
  /// Variant name and fields, e.g. `Io("refused")`.
  std::string debug_text() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  explicit TransportError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

/// State error of a device-link session, carried by `ClientError::Session`.
class SessionError {
 public:
  using IsDisplayError = void;
  enum class Kind : std::uint8_t {
    NotEstablished,
    AlreadyExists,
    InvalidState,
    SessionIdMismatch,
    HeartbeatTimeout,
  };
  static SessionError not_established() { return SessionError(Kind::NotEstablished); }
  static SessionError already_exists() { return SessionError(Kind::AlreadyExists); }
  static SessionError invalid_state(std::string expected, std::string got) {
    SessionError e(Kind::InvalidState);
    e.expected_text_ = std::move(expected);
    e.got_text_ = std::move(got);
    return e;
  }
  static SessionError id_mismatch(std::uint32_t expected, std::uint32_t got) {
    SessionError e(Kind::SessionIdMismatch);
    e.expected_id_ = expected;
    e.got_id_ = got;
    return e;
  }
  static SessionError heartbeat_timeout() { return SessionError(Kind::HeartbeatTimeout); }

  Kind kind() const { return kind_; }
  std::string message() const;
  /// Variant name and fields, e.g. `SessionIdMismatch { expected: 5, got: 6 }`.
  std::string debug_text() const;
  friend bool operator==(const SessionError&, const SessionError&) = default;

 private:
  explicit SessionError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string expected_text_;
  std::string got_text_;
  std::uint32_t expected_id_ = 0;
  std::uint32_t got_id_ = 0;
};

/// Error of an operation of the network backend on the pub-sub network.
class ZenohProxyError {
 public:
  using IsDisplayError = void;

  /// In declaration order.
  enum class Kind : std::uint8_t { QueryFailed, NoReply, PutFailed, SubscribeFailed };

  static ZenohProxyError query_failed(std::string text) {
    return ZenohProxyError(Kind::QueryFailed, std::move(text));
  }
  static ZenohProxyError no_reply() { return ZenohProxyError(Kind::NoReply, {}); }
  static ZenohProxyError put_failed(std::string text) {
    return ZenohProxyError(Kind::PutFailed, std::move(text));
  }
  static ZenohProxyError subscribe_failed(std::string text) {
    return ZenohProxyError(Kind::SubscribeFailed, std::move(text));
  }

  Kind kind() const { return kind_; }
  /// The pub-sub stack's error text; empty for `NoReply`.
  const std::string& text() const { return text_; }
  std::string message() const;

  friend bool operator==(const ZenohProxyError&, const ZenohProxyError&) = default;

 private:
  ZenohProxyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

/// What a connection time-out's text adds when the request time-out it
/// waited is known (" 4) The request time-out: ..."), else nothing.
std::string connection_timeout_waited(std::optional<std::uint64_t> timeout_ms);

/// The device client's error value.
class ClientError {
 public:
  using IsDisplayError = void;

  /// In declaration order.
  enum class Kind : std::uint8_t {
    Transport,
    Protocol,
    Session,
    DeviceNotFound,
    MultipleDevicesFound,
    SnNotFound,
    ConnectionTimeout,
    OperationTimeout,
    Disconnected,
    SchemaMismatch,
    PathNotFound,
    InvalidPath,
    DeserializeError,
    SerializeError,
    NoData,
    CurrentThreadRuntimeNotSupported,
    ClockJump,
    InvalidConfig,
    Unsupported,
    Lagged,
    /// A failure of the client's own machinery: a thread or runtime that
    /// could not start, or that is gone.
    Internal,
  };

  static ClientError transport(TransportError e) {
    ClientError c(Kind::Transport);
    c.transport_ = std::move(e);
    return c;
  }
  /// A protocol failure known by its text alone.
  static ClientError protocol(std::string text) {
    ClientError c(Kind::Protocol);
    c.text_ = std::move(text);
    return c;
  }
  /// A failed exchange of the device link, kept typed (a device's refusal
  /// keeps its status); it reads as the protocol error's own text.
  static ClientError protocol(core::frame::ProtocolError e) {
    ClientError c = protocol(e.message());
    c.link_ = e;
    return c;
  }
  /// A stream the device refused to open with status `code` (as received),
  /// told in `text`.
  static ClientError stream_refused(std::uint16_t code, std::string text) {
    ClientError c = protocol(std::move(text));
    c.refused_stream_ = core::frame::status_from_code(code);
    return c;
  }
  /// An error of `kind` that reads as the protocol error it always did:
  /// "Protocol error: " and `text`. The SDK reports it as before, as an
  /// internal error; only the client's callers tell the kinds apart.
  static ClientError worded_as_protocol(Kind kind, std::string text) {
    ClientError c(kind);
    c.text_ = std::move(text);
    c.worded_as_protocol_ = kind != Kind::Protocol;
    return c;
  }
  /// `Internal`, worded as a protocol error (see `worded_as_protocol`).
  static ClientError internal(std::string text) {
    return worded_as_protocol(Kind::Internal, std::move(text));
  }
  /// `cause` told in `text`, worded as a protocol error; its kind and
  /// fields stay.
  static ClientError wrapping(ClientError cause, std::string text) {
    cause.text_ = std::move(text);
    cause.worded_as_protocol_ = cause.kind_ != Kind::Protocol;
    return cause;
  }
  /// A failure of the network proxy under the kind it amounts to: no reply
  /// is `OperationTimeout`, a refused query, put or subscribe `Protocol`.
  /// Either reads as the protocol error it always did: "Protocol error: "
  /// and the proxy's text.
  static ClientError network(const ZenohProxyError& e) {
    ClientError c = worded_as_protocol(
        e.kind() == ZenohProxyError::Kind::NoReply ? Kind::OperationTimeout : Kind::Protocol,
        e.message());
    c.network_ = e.kind();
    return c;
  }
  /// A failure of the maker's device library under the kind it amounts to
  /// (`OperationTimeout`, `Unsupported`, `Disconnected`, `Internal`), which
  /// reads as the protocol error it always did: "Protocol error: " and `text`.
  static ClientError device_library(Kind kind, std::string text) {
    return worded_as_protocol(kind, std::move(text));
  }
  /// The refusal of a device name that a connected device holds.
  static ClientError alias_in_use(std::string_view name) {
    return protocol("Alias '" + std::string(name) + "' already in use by a connected device");
  }
  static ClientError session(SessionError e) {
    ClientError c(Kind::Session);
    c.session_ = std::move(e);
    return c;
  }
  static ClientError device_not_found() { return ClientError(Kind::DeviceNotFound); }
  /// `sns`: the serial numbers found, already joined by the caller.
  static ClientError multiple_devices_found(std::size_t count, std::string sns) {
    ClientError c(Kind::MultipleDevicesFound);
    c.count_ = count;
    c.text_ = std::move(sns);
    return c;
  }
  static ClientError sn_not_found(std::string sn) {
    ClientError c(Kind::SnNotFound);
    c.text_ = std::move(sn);
    return c;
  }
  /// No answer to a connect's request; `timeout_ms`: the request time-out
  /// it waited, when known, which the text then names.
  static ClientError connection_timeout(std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    ClientError c(Kind::ConnectionTimeout);
    c.timeout_ms_ = timeout_ms;
    return c;
  }
  static ClientError invalid_path(std::string text) {
    ClientError c(Kind::InvalidPath);
    c.text_ = std::move(text);
    return c;
  }
  static ClientError clock_jump(std::int64_t utc_delta_us, std::int64_t mono_delta_us) {
    ClientError c(Kind::ClockJump);
    c.utc_delta_us_ = utc_delta_us;
    c.mono_delta_us_ = mono_delta_us;
    return c;
  }
  static ClientError invalid_config(std::string text) {
    ClientError c(Kind::InvalidConfig);
    c.text_ = std::move(text);
    return c;
  }
  static ClientError unsupported(std::string text) {
    ClientError c(Kind::Unsupported);
    c.text_ = std::move(text);
    return c;
  }
  static ClientError operation_timeout() { return ClientError(Kind::OperationTimeout); }
  static ClientError disconnected() { return ClientError(Kind::Disconnected); }
  static ClientError schema_mismatch(std::string path, std::uint16_t expected,
                                     std::uint16_t actual) {
    ClientError c(Kind::SchemaMismatch);
    c.text_ = std::move(path);
    c.expected_ = expected;
    c.actual_ = actual;
    return c;
  }
  static ClientError path_not_found(std::string path) {
    ClientError c(Kind::PathNotFound);
    c.text_ = std::move(path);
    return c;
  }
  static ClientError deserialize_error() { return ClientError(Kind::DeserializeError); }
  static ClientError serialize_error() { return ClientError(Kind::SerializeError); }
  static ClientError no_data() { return ClientError(Kind::NoData); }
  static ClientError current_thread_runtime_not_supported() {
    return ClientError(Kind::CurrentThreadRuntimeNotSupported);
  }
  static ClientError lagged(std::uint64_t count) {
    ClientError c(Kind::Lagged);
    c.count_ = count;
    return c;
  }

  Kind kind() const { return kind_; }
  /// `Transport`: the transport error.
  const TransportError& transport_error() const { return transport_; }
  /// `Protocol`: the device link's failed exchange, typed; none for a
  /// protocol error known by its text alone (a network peer's, a device
  /// library's, a refused stream's).
  const std::optional<core::frame::ProtocolError>& protocol_error() const { return link_; }
  /// The status a device refused with: a failed exchange's or a refused
  /// stream's; none otherwise.
  std::optional<core::frame::ProtocolStatus> device_status() const {
    if (link_ && link_->kind() == core::frame::ProtocolError::Kind::ServerError) {
      return link_->status();
    }
    return refused_stream_;
  }
  /// The network proxy's kind of failure behind this error; none for an
  /// error that did not come from the network proxy.
  std::optional<ZenohProxyError::Kind> network_error() const { return network_; }
  /// Whether it reads as "Protocol error: " and `text()`, whatever its kind:
  /// a protocol error, a network failure, or a kind worded as a protocol error.
  bool reads_as_protocol() const { return network_.has_value() || worded_as_protocol_; }
  /// `Protocol`, `Internal`, `InvalidPath`, `InvalidConfig`, `Unsupported`
  /// and errors worded as protocol errors: the message;
  /// `PathNotFound`, `SchemaMismatch`: the path; `SnNotFound`: the serial
  /// number; `MultipleDevicesFound`: the joined serial numbers.
  const std::string& text() const { return text_; }
  /// `SchemaMismatch`: expected and actual schema type ids.
  std::uint16_t expected() const { return expected_; }
  std::uint16_t actual() const { return actual_; }
  /// `Lagged`: messages lost; `MultipleDevicesFound`: devices found.
  std::uint64_t count() const { return count_; }
  /// `ConnectionTimeout`: the request time-out waited, when known.
  std::optional<std::uint64_t> timeout_ms() const { return timeout_ms_; }
  /// `Session`: the session error.
  const SessionError& session_error() const { return session_; }
  /// `ClockJump`: the two clock deltas in microseconds.
  std::int64_t utc_delta_us() const { return utc_delta_us_; }
  std::int64_t mono_delta_us() const { return mono_delta_us_; }

  std::string message() const;
  /// Variant name and fields, for logs: `Transport(RecvFailed)`,
  /// `SchemaMismatch { path: "a", expected: 261, actual: 58 }`.
  std::string debug_text() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  explicit ClientError(Kind kind) : kind_(kind) {}

  Kind kind_;
  TransportError transport_ = TransportError::connection_closed();
  std::string text_;
  std::uint16_t expected_ = 0;
  std::uint16_t actual_ = 0;
  std::uint64_t count_ = 0;
  SessionError session_ = SessionError::not_established();
  std::int64_t utc_delta_us_ = 0;
  std::int64_t mono_delta_us_ = 0;
  std::optional<std::uint64_t> timeout_ms_;
  std::optional<ZenohProxyError::Kind> network_;
  std::optional<core::frame::ProtocolError> link_;
  std::optional<core::frame::ProtocolStatus> refused_stream_;
  /// Kept because the wording decides two things the kind does not: the
  /// display text and the SDK's mapping (as the protocol error it reads as).
  bool worded_as_protocol_ = false;
};

template <class T>
using Result = std::expected<T, ClientError>;

}  // namespace kivo::client
