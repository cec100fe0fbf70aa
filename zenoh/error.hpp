#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/result.hpp"

/// Errors of the Zenoh stack: codec, key expressions, links and transport.
namespace kz {

namespace base = ::kivo::base;

enum class ErrorKind : std::uint8_t {
  /// The input ended inside a field.
  Truncated,
  /// A zint longer than 9 bytes or larger than its field allows.
  BadInt,
  /// A field holds a value the protocol does not allow.
  BadField,
  /// A message id this stack does not know (or refuses, such as JOIN).
  UnknownMessage,
  /// An extension marked mandatory that this stack does not understand.
  UnknownMandatoryExtension,
  /// A key expression that is not canonical.
  BadKeyExpr,
  /// An endpoint text that is not `tcp/<host>:<port>` or `udp/<host>:<port>`.
  BadEndpoint,
  /// A socket operation failed.
  Io,
  /// An operation did not finish in time.
  Timeout,
  /// The transport or manager is closed.
  Closed,
  /// The peer refused or broke the handshake.
  Handshake,
  /// A message larger than the link can carry without fragments.
  TooLarge,
  /// The transport's send queue is full: the link does not keep up.
  Congested,
  /// A configuration key or value this stack does not take.
  BadConfig,
};

/// An error with its kind and a detail text.
struct Error {
  using IsDisplayError = void;
  ErrorKind kind;
  std::string detail;

  Error(ErrorKind k, std::string d = {}) : kind(k), detail(std::move(d)) {}  // NOLINT
  std::string message() const;
  friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind; }
};

template <class T>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string detail = {}) {
  return std::unexpected(Error(kind, std::move(detail)));
}

}  // namespace kz
