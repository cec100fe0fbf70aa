#include "zenoh/error.hpp"

#include <fmt/core.h>

namespace kz {

namespace {
const char* base_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Truncated:
      return "truncated message";
    case ErrorKind::BadInt:
      return "invalid integer";
    case ErrorKind::BadField:
      return "invalid field";
    case ErrorKind::UnknownMessage:
      return "unknown message";
    case ErrorKind::UnknownMandatoryExtension:
      return "unknown mandatory extension";
    case ErrorKind::BadKeyExpr:
      return "invalid key expression";
    case ErrorKind::BadEndpoint:
      return "invalid endpoint";
    case ErrorKind::Io:
      return "i/o error";
    case ErrorKind::Timeout:
      return "timed out";
    case ErrorKind::Closed:
      return "transport closed";
    case ErrorKind::Handshake:
      return "handshake failed";
    case ErrorKind::TooLarge:
      return "message too large";
    case ErrorKind::Congested:
      return "send queue full";
    case ErrorKind::BadConfig:
      return "invalid configuration";
  }
  return "error";
}
}  // namespace

std::string Error::message() const {
  if (detail.empty()) return base_text(kind);
  return fmt::format("{}: {}", base_text(kind), detail);
}

}  // namespace kz
