#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/result.hpp"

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

  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  explicit TransportError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

/// The device client's error value.
class ClientError {
 public:
  using IsDisplayError = void;

  /// In declaration order; the device client adds its session and discovery
  /// variants between these.
  enum class Kind : std::uint8_t {
    Transport,
    Protocol,
    OperationTimeout,
    Disconnected,
    SchemaMismatch,
    PathNotFound,
    DeserializeError,
    SerializeError,
    NoData,
    CurrentThreadRuntimeNotSupported,
    Lagged,
  };

  static ClientError transport(TransportError e) {
    ClientError c(Kind::Transport);
    c.transport_ = std::move(e);
    return c;
  }
  /// Carries a display text, e.g. a `ProtocolError`'s.
  static ClientError protocol(std::string text) {
    ClientError c(Kind::Protocol);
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
  /// `Protocol`: the message; `PathNotFound`, `SchemaMismatch`: the path.
  const std::string& text() const { return text_; }
  /// `SchemaMismatch`: expected and actual schema type ids.
  std::uint16_t expected() const { return expected_; }
  std::uint16_t actual() const { return actual_; }
  /// `Lagged`: messages lost.
  std::uint64_t count() const { return count_; }

  std::string message() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  explicit ClientError(Kind kind) : kind_(kind) {}

  Kind kind_;
  TransportError transport_ = TransportError::connection_closed();
  std::string text_;
  std::uint16_t expected_ = 0;
  std::uint16_t actual_ = 0;
  std::uint64_t count_ = 0;
};

template <class T>
using Result = std::expected<T, ClientError>;

}  // namespace kivo::client
