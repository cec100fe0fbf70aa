#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// Errors of the payload codecs and the format byte that selects a codec.
namespace kivo::core::payload {

/// Payload format of a resource, one byte: 0 postcard (the default), 1 JSON,
/// 2 little-endian bytes. Any byte of 3 or more is taken as 2.
enum class PayloadFormat : std::uint8_t { Postcard = 0, Json = 1, LeBytes = 2 };

/// The format a raw format byte selects.
constexpr PayloadFormat payload_format(std::uint8_t byte) {
  return byte == 0 ? PayloadFormat::Postcard
                   : byte == 1 ? PayloadFormat::Json : PayloadFormat::LeBytes;
}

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
