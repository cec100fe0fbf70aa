#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/result.hpp"
#include "base/text_formatter.hpp"

/// Error and status types shared by every part of the device link.
namespace kivo::core::frame {

/// Failure of the frame codec or of a payload helper. A plain value; some
/// messages show the variant name (`variant_name`), so the names are part of
/// the interface.
enum class FrameCodecError : std::uint8_t {
  BufferTooSmall,
  InsufficientData,
  InvalidMagic,
  UnsupportedVersion,
  ChecksumError,
  PayloadTooLarge,
  SerializeError,
  DeserializeError,
};

/// Display text, e.g. "Checksum error".
std::string_view display_text(FrameCodecError e);
/// Variant name as spelled in code, e.g. "ChecksumError".
std::string_view variant_name(FrameCodecError e);

/// Status code at the head of every response payload. Codes of 21 or more
/// are not representable; `ProtocolStatus` values built from the wire go
/// through `status_from_code`.
enum class ProtocolStatus : std::uint16_t {
  Success = 0,
  InternalError = 1,
  InvalidArgument = 2,
  ResourceNotFound = 3,
  AccessDenied = 4,
  Timeout = 5,
  UnsupportedVersion = 6,
  SessionExpired = 7,
  BufferOverflow = 8,
  StreamNotFound = 9,
  RateLimitExceeded = 10,
  SessionLimitExceeded = 11,
  DeviceBusy = 12,
  SerializeFailed = 13,
  DeserializeFailed = 14,
  ChecksumError = 15,
  InvalidMagic = 16,
  SessionNotFound = 17,
  InvalidSession = 18,
  SessionAlreadyExists = 19,
  TooManyStreams = 20,
};

/// Maps a received code to its status; unknown codes (21 and up) become
/// `InternalError`.
ProtocolStatus status_from_code(std::uint16_t code);
std::string_view display_text(ProtocolStatus s);

/// Error of one request/response exchange.
class ProtocolError {
 public:
  using IsDisplayError = void;

  enum class Kind : std::uint8_t {
    FrameDecode,
    InvalidMagic,
    InvalidMsgType,
    UnexpectedResponse,
    CrcFailed,
    SerializeError,
    DeserializeError,
    ServerError,
    IncompatibleVersion,
  };

  static ProtocolError frame_decode(FrameCodecError e) {
    ProtocolError p(Kind::FrameDecode);
    p.codec_ = e;
    return p;
  }
  static ProtocolError invalid_magic() { return ProtocolError(Kind::InvalidMagic); }
  static ProtocolError invalid_msg_type(std::uint8_t msg_type) {
    ProtocolError p(Kind::InvalidMsgType);
    p.a_ = msg_type;
    return p;
  }
  static ProtocolError unexpected_response(std::uint8_t expected, std::uint8_t got) {
    ProtocolError p(Kind::UnexpectedResponse);
    p.a_ = expected;
    p.b_ = got;
    return p;
  }
  static ProtocolError crc_failed() { return ProtocolError(Kind::CrcFailed); }
  static ProtocolError serialize_error() { return ProtocolError(Kind::SerializeError); }
  static ProtocolError deserialize_error() { return ProtocolError(Kind::DeserializeError); }
  static ProtocolError server_error(ProtocolStatus status) {
    ProtocolError p(Kind::ServerError);
    p.status_ = status;
    return p;
  }
  static ProtocolError incompatible_version(std::uint8_t device_version,
                                            std::uint8_t sdk_version) {
    ProtocolError p(Kind::IncompatibleVersion);
    p.a_ = device_version;
    p.b_ = sdk_version;
    return p;
  }

  Kind kind() const { return kind_; }
  /// `InvalidMsgType`: the message code.
  std::uint8_t msg_type() const { return a_; }
  /// `UnexpectedResponse`: expected and received message codes.
  std::uint8_t expected() const { return a_; }
  std::uint8_t got() const { return b_; }
  /// `ServerError`: the device status.
  ProtocolStatus status() const { return status_; }
  /// `IncompatibleVersion`: the two version bytes.
  std::uint8_t device_version() const { return a_; }
  std::uint8_t sdk_version() const { return b_; }

  std::string message() const;

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  explicit ProtocolError(Kind kind) : kind_(kind) {}

  Kind kind_;
  FrameCodecError codec_ = FrameCodecError::BufferTooSmall;
  ProtocolStatus status_ = ProtocolStatus::Success;
  std::uint8_t a_ = 0;
  std::uint8_t b_ = 0;
};

}  // namespace kivo::core::frame

template <>
struct fmt::formatter<kivo::core::frame::FrameCodecError> : kivo::base::TextFormatter {
  auto format(kivo::core::frame::FrameCodecError e, fmt::format_context& ctx) const {
    return write(display_text(e), ctx);
  }
};

template <>
struct fmt::formatter<kivo::core::frame::ProtocolStatus> : kivo::base::TextFormatter {
  auto format(kivo::core::frame::ProtocolStatus s, fmt::format_context& ctx) const {
    return write(display_text(s), ctx);
  }
};
