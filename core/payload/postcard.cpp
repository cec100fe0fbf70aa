/*
 * Maps each postcard error kind to a fixed text. The kind is the only input, so a message carries
 * no position or offending value.
 */
#include "core/payload/postcard.hpp"

namespace kivo::core::payload {

std::string PostcardError::message() const {
  switch (kind) {
    case PostcardErrorKind::WontImplement:
      return "This is a feature that will never be implemented";
    case PostcardErrorKind::NotYetImplemented:
      return "This is a feature that is not implemented yet";
    case PostcardErrorKind::SerializeBufferFull:
      return "The serialize buffer is full";
    case PostcardErrorKind::SerializeSeqLengthUnknown:
      return "The length of a sequence must be known";
    // Also the result when a string's or sequence's declared length exceeds the bytes left, before
    // the data is touched.
    case PostcardErrorKind::DeserializeUnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    // The reader uses this for varint failures other than truncated input, which counts as an
    // unexpected end.
    case PostcardErrorKind::DeserializeBadVarint:
      return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case PostcardErrorKind::DeserializeBadBool:
      return "Found a bool that wasn't 0 or 1";
    case PostcardErrorKind::DeserializeBadChar:
      return "Found an invalid unicode char";
    case PostcardErrorKind::DeserializeBadUtf8:
      return "Tried to parse invalid utf-8";
    case PostcardErrorKind::DeserializeBadOption:
      return "Found an Option discriminant that wasn't 0 or 1";
    // postcard_read does not use this kind for an unknown variant: with three variants, index 3
    // yields SerdeDeCustom.
    case PostcardErrorKind::DeserializeBadEnum:
      return "Found an enum discriminant larger than the largest 32-bit value";
    case PostcardErrorKind::DeserializeBadEncoding:
      return "The original data was not well encoded";
    case PostcardErrorKind::DeserializeBadCrc:
      return "Bad CRC while deserializing";
    case PostcardErrorKind::SerdeSerCustom:
      return "Error reported by a value's serialization";
    case PostcardErrorKind::SerdeDeCustom:
      return "Error reported by a value's deserialization";
    case PostcardErrorKind::CollectStrError:
      return "Error while formatting a value as text during serialization";
  }
  // Reached only for a value outside the listed kinds, which gives an empty text.
  return {};
}

}  // namespace kivo::core::payload
