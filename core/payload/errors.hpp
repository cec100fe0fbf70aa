#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/payload/format.hpp"

/// Errors of the payload codecs.
namespace kivo::core::payload {

/// Postcard error kinds, in the order of the codec's error list.
enum class PostcardErrorKind : std::uint8_t {
  WontImplement,
  NotYetImplemented,
  SerializeBufferFull,
  SerializeSeqLengthUnknown,
  DeserializeUnexpectedEnd,
  DeserializeBadVarint,
  DeserializeBadBool,
  DeserializeBadChar,
  DeserializeBadUtf8,
  DeserializeBadOption,
  DeserializeBadEnum,
  DeserializeBadEncoding,
  DeserializeBadCrc,
  SerdeSerCustom,
  SerdeDeCustom,
  CollectStrError,
};

/// A postcard failure; its display text is the kind's fixed text.
struct PostcardError {
  using IsDisplayError = void;
  PostcardErrorKind kind;
  std::string message() const;
  bool operator==(const PostcardError&) const = default;
};

/// A refused JSON text: the message and where the reader stood (line from
/// 1, column counting the bytes of that line up to the faulty one).
struct JsonError {
  using IsDisplayError = void;
  std::string msg;
  std::size_t line = 1;
  std::size_t column = 0;
  /// "{} at line {} column {}".
  std::string message() const;
};

/// A typed decode failure. `detail` is the text the SDK shows inside
/// "Deserialization error: {}"; `cause` is the codec's own text, which the
/// stream layer logs for JSON and little-endian failures.
struct TypedDecodeError {
  using IsDisplayError = void;
  PayloadFormat format;
  std::string cause;
  std::string detail;
  std::string message() const { return detail; }
};

/// A typed encode failure: the postcard scratch area overflowed, or the
/// type has no little-endian form (`cause` is then the text the stream
/// layer logs).
struct TypedEncodeError {
  using IsDisplayError = void;
  PayloadFormat format;
  std::string cause;
  std::string message() const { return cause; }
};

}  // namespace kivo::core::payload
