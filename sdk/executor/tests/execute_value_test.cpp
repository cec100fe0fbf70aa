/*
 * Pins down the byte format of execute values and the field rules of feedback records. The record
 * tests build a record by chaining, then look at order, type ids and getters. The value tests
 * compare encoded bytes with fixed literals, feed hand-made bytes to each reader, and send each
 * u16 through a full round trip. Because type ids and bytes are written out as numbers, a change
 * of either format fails here even if writer and reader change together.
 */
#include "sdk/executor/execute_value.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace kivo::sdk::executor {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ExecuteFeedback, UpgradeRecordFieldsAndKinds) {
  auto fb = ExecuteFeedback("upgrade").with_u8("state", 3).with_u8("percent", 40).with_text(
      "message", "erasing");
  EXPECT_EQ(fb.operation, "upgrade");
  ASSERT_EQ(fb.fields.size(), 3u);
  EXPECT_EQ(fb.fields.at("state").type_id, 1);
  EXPECT_EQ(fb.fields.at("percent").type_id, 1);
  EXPECT_EQ(fb.fields.at("message").type_id, 12);
  // A u8 is stored as its one raw byte: 40 is 0x28.
  EXPECT_EQ(fb.fields.at("percent").data, Bytes{0x28});
  // A u8 is not a u32.
  EXPECT_EQ(fb.get_u32("percent"), std::nullopt);
  EXPECT_EQ(fb.get_text("message"), "erasing");
  // Every getter: absent for a key never written.
  EXPECT_EQ(fb.get_u32("nope"), std::nullopt);
  EXPECT_EQ(fb.get_f32("nope"), std::nullopt);
  EXPECT_EQ(fb.get_bool("nope"), std::nullopt);
  EXPECT_EQ(fb.get_text("nope"), std::nullopt);
}

TEST(ExecuteFeedback, RewritingANameKeepsOneFieldOfTheLastKind) {
  ExecuteFeedback fb("calibrate");
  fb.with_text("state", "collecting");
  fb.with_u32("state", 7);
  ASSERT_EQ(fb.fields.size(), 1u);
  EXPECT_EQ(fb.fields.at("state").type_id, 3);
  EXPECT_EQ(fb.get_u32("state"), 7u);
  // The rewrite took the type id along with the bytes, so the earlier text cannot be read any
  // more.
  EXPECT_EQ(fb.get_text("state"), std::nullopt);
  // Keys built at run time are taken over.
  std::string key = "diag_roll_min";
  // `fb` is a named record, so `with_f32` returns a reference to it and `with_bool` writes to `fb`
  // itself, not to a copy.
  fb.with_f32(std::move(key), -0.5f).with_bool("variance_ok", false);
  EXPECT_EQ(fb.get_f32("diag_roll_min"), -0.5f);
  EXPECT_EQ(fb.get_bool("variance_ok"), false);
  // Fields keep the order they were first written in; a rewrite stays in place.
  fb.with_f32("diag_roll_min", 1.0f);
  std::vector<std::string> names;
  for (const auto& [name, value] : fb.fields) names.push_back(name);
  // `diag_roll_min` stays second although its last write came after `variance_ok`.
  EXPECT_EQ(names, (std::vector<std::string>{"state", "diag_roll_min", "variance_ok"}));
  EXPECT_EQ(fb.get_f32("diag_roll_min"), 1.0f);
}

TEST(ExecuteValue, EncodingsOfEachKind) {
  struct Case {
    const char* name;
    ExecuteValue value;
    std::uint16_t type_id;
    Bytes data;
  };
  // Integers wider than a byte are varints, seven bits a byte with the lowest first and the top
  // bit set while more follow. 300 is 2 * 128 + 44, so it gives 44 + 0x80 = 0xAC, then 0x02. An
  // f32 is four little-endian bytes, and a text is its length in bytes, not characters, before its
  // UTF-8: the two characters of the last case count as 3.
  const Case cases[] = {
      {"u8 40", ExecuteValue::from_u8(40), 1, {0x28}},
      {"u16 300", ExecuteValue::from_u16(300), 2, {0xAC, 0x02}},
      {"u16 max", ExecuteValue::from_u16(65535), 2, {0xFF, 0xFF, 0x03}},
      {"u32 300", ExecuteValue::from_u32(300), 3, {0xAC, 0x02}},
      {"u32 max", ExecuteValue::from_u32(4294967295u), 3, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"f32 1.0", ExecuteValue::from_f32(1.0f), 9, {0x00, 0x00, 0x80, 0x3F}},
      {"bool true", ExecuteValue::from_bool(true), 11, {0x01}},
      {"bool false", ExecuteValue::from_bool(false), 11, {0x00}},
      {"empty text", ExecuteValue::from_text(""), 12, {0x00}},
      {"text", ExecuteValue::from_text("h\xC3\xA9"), 12, {0x03, 'h', 0xC3, 0xA9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.type_id, c.type_id) << c.name;
    EXPECT_EQ(c.value.data, c.data) << c.name;
  }
  EXPECT_EQ(ExecuteValue::from_u32(300).as_u32(), 300u);
  EXPECT_EQ(ExecuteValue::from_u32(4294967295u).as_u32(), 4294967295u);
  EXPECT_EQ(ExecuteValue::from_f32(1.0f).as_f32(), 1.0f);
  EXPECT_EQ(ExecuteValue::from_bool(true).as_bool(), true);
  EXPECT_EQ(ExecuteValue::from_text("").as_text(), "");
}

// What each reader makes of hand-made bytes: `read` gives the value as text,
// or "absent".
TEST(ExecuteValue, ReadersOfHandMadeBytes) {
  auto text_of = [](const auto& v) -> std::string {
    if (!v) return "absent";
    // `std::to_string` takes no string, so text needs its own branch. The quotes keep a text that
    // reads "absent" distinct from a missing value.
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
      return "\"" + *v + "\"";
    } else {
      // A bool is promoted to int and prints as "1", and a float prints with six decimals, which
      // is why the table below expects "1.000000".
      return std::to_string(*v);
    }
  };
  using Reader = std::function<std::string(const ExecuteValue&)>;
  const Reader u16 = [&](const ExecuteValue& v) { return text_of(v.as_u16()); };
  const Reader u32 = [&](const ExecuteValue& v) { return text_of(v.as_u32()); };
  const Reader f32 = [&](const ExecuteValue& v) { return text_of(v.as_f32()); };
  const Reader boolean = [&](const ExecuteValue& v) { return text_of(v.as_bool()); };
  const Reader text = [&](const ExecuteValue& v) { return text_of(v.as_text()); };
  struct Case {
    const char* name;
    std::uint16_t type_id;
    Bytes data;
    Reader read;
    std::string expected;
  };
  // The varint cases sit on either side of each type's limit. In a u16 the third byte counts from
  // bit 14, so 0x03 still fits (65535) but 0x04 would be 65536. In a u32 the fifth byte counts
  // from bit 28, so 0x10 would be 2^32. In the 64-bit text length the tenth byte has room for one
  // bit, so 0x02 is too much. The last two cases have bytes that are valid for the reader but
  // carry another kind's id.
  const Case cases[] = {
      {"bool byte 2", 11, {0x02}, boolean, "absent"},
      {"bool with trailing bytes", 11, {0x01, 0x07}, boolean, "1"},
      {"u32 five continuation bytes", 3, {0x80, 0x80, 0x80, 0x80, 0x80}, u32, "absent"},
      {"u32 fifth byte 0x10", 3, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, u32, "absent"},
      {"u32 then junk", 3, {0x05, 0xFF}, u32, "5"},
      {"u32 truncated", 3, {0x85}, u32, "absent"},
      {"u16 third byte 0x03", 2, {0xFF, 0xFF, 0x03}, u16, "65535"},
      {"u16 third byte 0x04", 2, {0x80, 0x80, 0x04}, u16, "absent"},
      {"u16 three continuation bytes", 2, {0x80, 0x80, 0x80}, u16, "absent"},
      {"f32 three bytes", 9, {0x00, 0x00, 0x80}, f32, "absent"},
      {"f32 five bytes", 9, {0x00, 0x00, 0x80, 0x3F, 0x01}, f32, "1.000000"},
      {"text length beyond the bytes", 12, {0x03, 'a', 'b'}, text, "absent"},
      {"text not UTF-8", 12, {0x02, 0xC3, 0x28}, text, "absent"},
      {"text ten-byte length, tenth 0x02", 12,
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, text, "absent"},
      {"text with trailing bytes", 12, {0x01, 'a', 'b'}, text, "\"a\""},
      {"u32 read as text", 3, {0x01, 'a'}, text, "absent"},
      {"text read as u32", 12, {0x01, 'a'}, u32, "absent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(ExecuteValue{c.data, c.type_id}), c.expected) << c.name;
  }
  // Empty bytes read absent with every reader of the matching kind.
  for (auto [id, read] : std::vector<std::pair<std::uint16_t, Reader>>{
           {2, u16}, {3, u32}, {9, f32}, {11, boolean}, {12, text}}) {
    // There is no row for u8, because `ExecuteValue` has no reader of that kind.
    EXPECT_EQ(read(ExecuteValue{{}, id}), "absent") << id;
  }
}

TEST(ExecuteValue, EveryU16RoundTrips) {
  // The counter is wider than the value under test: a u16 counter would wrap from 65535 to 0 and
  // the loop would not end.
  for (std::uint32_t v = 0; v <= std::numeric_limits<std::uint16_t>::max(); ++v) {
    auto value = ExecuteValue::from_u16(static_cast<std::uint16_t>(v));
    // Sixteen bits at seven bits a byte need three bytes at the most.
    ASSERT_LE(value.data.size(), 3u);
    ASSERT_EQ(value.as_u16(), v);
    // Only the u16 reader answers.
    ASSERT_EQ(value.as_u32(), std::nullopt);
  }
}

}  // namespace
}  // namespace kivo::sdk::executor
