#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/schema/descriptor.hpp"

/// The value vocabulary the payload codecs understand, and the fixed names
/// their error texts print.
namespace kivo::core::payload {

using schema::CodecGroup;
using schema::Record;
using schema::RecordTraits;
using schema::UnitEnum;

/// The eleven numeric and boolean scalars.
template <class T>
concept Scalar =
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
    std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, bool>;

template <class T>
concept Integer = Scalar<T> && std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
concept Float = std::is_same_v<T, float> || std::is_same_v<T, double>;

/// Short name of a scalar: "u8" ... "f64", "bool". Also the expectation text
/// of the number readers.
template <Scalar T>
constexpr std::string_view scalar_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else return "bool";
}

/// Display name of a payload type in the codec error texts: a record's type
/// path, a scalar's short name, "std::string", "std::vector<u8>" and so on.
template <class T>
constexpr std::string_view type_name() {
  if constexpr (Record<T>) {
    return RecordTraits<T>::type_path;
  } else if constexpr (Scalar<T>) {
    return scalar_name<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "std::string";
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return "std::vector<u8>";
  } else if constexpr (std::is_same_v<T, std::vector<std::uint16_t>>) {
    return "std::vector<u16>";
  } else if constexpr (std::is_same_v<T, std::vector<std::int16_t>>) {
    return "std::vector<i16>";
  } else if constexpr (std::is_same_v<T, std::vector<float>>) {
    return "std::vector<f32>";
  } else if constexpr (std::is_same_v<T, std::vector<double>>) {
    return "std::vector<f64>";
  } else {
    static_assert(sizeof(T) == 0, "not a payload type");
  }
}

/// Which typed entries a payload type has: records by their table entry;
/// scalars, the string and the four sequences of the stream layer are A,
/// the float64 sequence is recorded only (C).
template <class T>
constexpr CodecGroup codec_group() {
  if constexpr (Record<T>) {
    return RecordTraits<T>::group;
  } else if constexpr (Scalar<T> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, std::vector<std::uint8_t>> ||
                       std::is_same_v<T, std::vector<std::uint16_t>> ||
                       std::is_same_v<T, std::vector<std::int16_t>> ||
                       std::is_same_v<T, std::vector<float>>) {
    return CodecGroup::A;
  } else if constexpr (std::is_same_v<T, std::vector<double>>) {
    return CodecGroup::C;
  } else {
    return CodecGroup::None;
  }
}

/// Types `decode_typed_payload` serves (groups A, B, C).
template <class T>
concept Decodable = codec_group<T>() != CodecGroup::None;

/// Types the stream layer encodes and decodes (group A).
template <class T>
concept StreamCodable = codec_group<T>() == CodecGroup::A;

}  // namespace kivo::core::payload
