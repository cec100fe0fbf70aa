#include "core/frame/errors.hpp"

#include "base/num_text.hpp"

namespace kivo::core::frame {

std::string_view display_text(FrameCodecError e) {
  switch (e) {
    case FrameCodecError::BufferTooSmall: return "Buffer too small";
    case FrameCodecError::InsufficientData: return "Insufficient data";
    case FrameCodecError::InvalidMagic: return "Invalid magic number";
    case FrameCodecError::UnsupportedVersion: return "Unsupported protocol version";
    case FrameCodecError::ChecksumError: return "Checksum error";
    case FrameCodecError::PayloadTooLarge: return "Payload too large";
    case FrameCodecError::SerializeError: return "Serialization error";
    case FrameCodecError::DeserializeError: return "Deserialization error";
  }
  return "";
}

std::string_view variant_name(FrameCodecError e) {
  switch (e) {
    case FrameCodecError::BufferTooSmall: return "BufferTooSmall";
    case FrameCodecError::InsufficientData: return "InsufficientData";
    case FrameCodecError::InvalidMagic: return "InvalidMagic";
    case FrameCodecError::UnsupportedVersion: return "UnsupportedVersion";
    case FrameCodecError::ChecksumError: return "ChecksumError";
    case FrameCodecError::PayloadTooLarge: return "PayloadTooLarge";
    case FrameCodecError::SerializeError: return "SerializeError";
    case FrameCodecError::DeserializeError: return "DeserializeError";
  }
  return "";
}

ProtocolStatus status_from_code(std::uint16_t code) {
  if (code > static_cast<std::uint16_t>(ProtocolStatus::TooManyStreams)) {
    return ProtocolStatus::InternalError;
  }
  return static_cast<ProtocolStatus>(code);
}

std::string_view display_text(ProtocolStatus s) {
  switch (s) {
    case ProtocolStatus::Success: return "Success";
    case ProtocolStatus::InternalError: return "Internal error";
    case ProtocolStatus::InvalidArgument: return "Invalid argument";
    case ProtocolStatus::ResourceNotFound: return "Resource not found";
    case ProtocolStatus::AccessDenied: return "Access denied";
    case ProtocolStatus::Timeout: return "Timeout";
    case ProtocolStatus::UnsupportedVersion: return "Unsupported version";
    case ProtocolStatus::SessionExpired: return "Session expired";
    case ProtocolStatus::BufferOverflow: return "Buffer overflow";
    case ProtocolStatus::StreamNotFound: return "Stream not found";
    case ProtocolStatus::RateLimitExceeded: return "Rate limit exceeded";
    case ProtocolStatus::SessionLimitExceeded: return "Session limit exceeded";
    case ProtocolStatus::DeviceBusy: return "Device busy";
    case ProtocolStatus::SerializeFailed: return "Serialization failed";
    case ProtocolStatus::DeserializeFailed: return "Deserialization failed";
    case ProtocolStatus::ChecksumError: return "Checksum error";
    case ProtocolStatus::InvalidMagic: return "Invalid magic number";
    case ProtocolStatus::SessionNotFound: return "Session not found";
    case ProtocolStatus::InvalidSession: return "Invalid session";
    case ProtocolStatus::SessionAlreadyExists: return "Session already exists";
    case ProtocolStatus::TooManyStreams: return "Too many streams";
  }
  return "Internal error";
}

std::string ProtocolError::message() const {
  switch (kind_) {
    case Kind::FrameDecode: return fmt::format("Frame decode error: {}", display_text(codec_));
    case Kind::InvalidMagic: return "Invalid magic byte";
    case Kind::InvalidMsgType: return fmt::format("Invalid message type: {}", a_);
    case Kind::UnexpectedResponse:
      return fmt::format("Unexpected response type: expected {}, got {}", a_, b_);
    case Kind::CrcFailed: return "CRC check failed";
    case Kind::SerializeError: return "Payload serialize error";
    case Kind::DeserializeError: return "Payload deserialize error";
    case Kind::ServerError:
      return fmt::format("Device returned error: {} ({})", display_text(status_),
                         base::num::hex_upper(static_cast<std::uint16_t>(status_), 4));
    case Kind::IncompatibleVersion:
      return fmt::format("Incompatible protocol version: device={}, sdk={}",
                         base::num::hex_upper(a_, 2), base::num::hex_upper(b_, 2));
  }
  return {};
}

}  // namespace kivo::core::frame
