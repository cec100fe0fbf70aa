/*
 * Defines the small records shared by the payload tests, together with the trait specialisations
 * that describe them to the codecs. Each RecordTraits lists the fields as pairs of name and member
 * pointer, and EnumTraits pairs enum values with names. The order in that list is the order of
 * JSON keys, of elements in the array form and of Postcard bytes, so reordering it changes the
 * expected texts and bytes in the tests. The name texts appear word for word in expected error
 * messages.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/schema/descriptor.hpp"

// Small records standing in for the generated table, with the same kinds
// of fields the real ones have.
namespace kivo::core::payload::test {

struct Header {
  std::uint32_t seq = 0;
  std::uint64_t timestamp_us = 0;
  std::string frame_id;
  bool operator==(const Header&) const = default;
};

// Holds one field each of four number kinds that Postcard writes differently: a raw byte, a
// variable-length integer, a 4-byte float and an 8-byte double. Tests fill it with brace lists, so
// the member order matters to them as well.
struct Entry {
  std::uint8_t nid = 0;
  std::uint16_t status_word = 0;
  float pos = 0;
  double vel = 0;
  // Compares member by member: -0.0 equals 0.0, and a NaN makes two otherwise equal records
  // differ.
  bool operator==(const Entry&) const = default;
};

// Combines a nested record, a sequence of records, a fixed array, a signed integer and a sequence
// of floats, so a single round trip covers each of these.
struct Frame {
  Header header;
  std::vector<Entry> entries;
  std::array<std::uint8_t, 3> fw{};
  std::int16_t temp = 0;
  std::vector<float> values;
  bool operator==(const Frame&) const = default;
};

// Has a single field so that the length message with the singular "1 element" can be tested.
struct One {
  std::int8_t x = 0;
  bool operator==(const One&) const = default;
};

// JSON carries the variant name and Postcard the number, counted from zero, so Prepare is 01.
// Inserting a variant in the middle would shift the numbers after it.
enum class Action : std::uint8_t { None, Prepare, Cancel };

struct Status {
  Action action = Action::None;
  std::uint8_t progress = 0;
  // When empty it is null in JSON and 00 in Postcard; when set, Postcard writes 01 and then the
  // value.
  std::optional<std::uint16_t> error_code;
  bool operator==(const Status&) const = default;
};

}  // namespace kivo::core::payload::test

namespace kivo::core::schema {

template <>
struct RecordTraits<payload::test::Header> {
  using T = payload::test::Header;
  static constexpr std::uint16_t id = 0;
  static constexpr std::string_view name = "Header";
  static constexpr std::string_view type_path = "test::header::Header";
  // Follows "expected" in messages about a value of the wrong type.
  static constexpr std::string_view json_name = "struct Header";
  // Follows "expected" when an array has too few elements. The number is written by hand and must
  // be kept in step with fields.
  static constexpr std::string_view struct_len_text = "struct Header with 3 elements";
  static constexpr CodecGroup group = CodecGroup::None;
  static constexpr auto fields =
      std::make_tuple(field("seq", &T::seq, ""), field("timestamp_us", &T::timestamp_us, ""),
                      field("frame_id", &T::frame_id, ""));
};

template <>
struct RecordTraits<payload::test::Entry> {
  using T = payload::test::Entry;
  static constexpr std::uint16_t id = 0x0f01;
  static constexpr std::string_view name = "Entry";
  static constexpr std::string_view type_path = "test::entry::Entry";
  static constexpr std::string_view json_name = "struct Entry";
  static constexpr std::string_view struct_len_text = "struct Entry with 4 elements";
  static constexpr CodecGroup group = CodecGroup::A;
  // The reader names the first absent field in this order, so {"nid":1} is reported as missing
  // `status_word`.
  static constexpr auto fields =
      std::make_tuple(field("nid", &T::nid, ""), field("status_word", &T::status_word, ""),
                      field("pos", &T::pos, ""), field("vel", &T::vel, ""));
};

template <>
struct RecordTraits<payload::test::Frame> {
  using T = payload::test::Frame;
  static constexpr std::uint16_t id = 0x0f02;
  static constexpr std::string_view name = "Frame";
  static constexpr std::string_view type_path = "test::frame::Frame";
  static constexpr std::string_view json_name = "struct Frame";
  static constexpr std::string_view struct_len_text = "struct Frame with 5 elements";
  static constexpr CodecGroup group = CodecGroup::B;
  // The strings are the keys used outside the program. The member pointers give the codecs both
  // the place and the type of each field.
  static constexpr auto fields =
      std::make_tuple(field("header", &T::header, ""), field("entries", &T::entries, ""),
                      field("fw", &T::fw, ""), field("temp", &T::temp, ""),
                      field("values", &T::values, ""));
};

template <>
struct RecordTraits<payload::test::One> {
  using T = payload::test::One;
  static constexpr std::uint16_t id = 0x0f03;
  static constexpr std::string_view name = "One";
  static constexpr std::string_view type_path = "test::one::One";
  static constexpr std::string_view json_name = "struct One";
  static constexpr std::string_view struct_len_text = "struct One with 1 element";
  static constexpr CodecGroup group = CodecGroup::A;
  static constexpr auto fields = std::make_tuple(field("x", &T::x, ""));
};

template <>
struct EnumTraits<payload::test::Action> {
  using E = payload::test::Action;
  static constexpr std::string_view name = "Action";
  // The order here is the order in which an unknown variant's error lists the accepted names. The
  // array size has to match the number of pairs.
  static constexpr std::array<std::pair<E, std::string_view>, 3> variants{
      {{E::None, "None"}, {E::Prepare, "Prepare"}, {E::Cancel, "Cancel"}}};
};

template <>
struct RecordTraits<payload::test::Status> {
  using T = payload::test::Status;
  static constexpr std::uint16_t id = 0x0f04;
  static constexpr std::string_view name = "Status";
  static constexpr std::string_view type_path = "test::status::Status";
  static constexpr std::string_view json_name = "struct Status";
  static constexpr std::string_view struct_len_text = "struct Status with 3 elements";
  static constexpr CodecGroup group = CodecGroup::None;
  static constexpr auto fields =
      std::make_tuple(field("action", &T::action, ""), field("progress", &T::progress, ""),
                      field("error_code", &T::error_code, ""));
};

}  // namespace kivo::core::schema
