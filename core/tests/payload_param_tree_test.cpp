/*
 * Checks the conversion between records and the tree of parameter values that a TOML text is
 * parsed into. Reading goes from text through parse_toml_table to from_param_value<T>, and writing
 * goes through to_param_value. Errors here name the path of keys to the faulty value, not a line
 * and column. The refusal table fixes which fault is reported when a value has several.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/payload/param_toml.hpp"
#include "core/payload/param_tree_impl.hpp"
#include "core/tests/payload_test_records.hpp"

namespace kivo::core::payload::test {
namespace {

using namespace std::string_view_literals;

// Takes the value without looking at the error, so the texts in these tests must be valid TOML.
// Only the conversion after it is meant to fail.
ParamTable parse(std::string_view text) { return parse_toml_table(text, "test.toml").value(); }

// Converts the entry under key, "v" by default, and gives "ok" or the error message. The key must
// exist in the text.
template <class T>
std::string read_error(std::string_view toml_text, std::string_view key = "v") {
  auto doc = parse(toml_text);
  auto v = from_param_value<T>(doc.at(std::string(key)));
  return v ? "ok" : v.error().message();
}

TEST(ParamTree, RefusedValuesGiveMessageAndKeyPath) {
  // Path lines name keys only: a bad item inside entries is reported as in `entries`, without its
  // index. Elements convert before a surplus is noticed, so [1.5, 2, 3, 4, 5] fails on the 1.5 and
  // not on the length. A whole number written as 2.0 is still refused for an integer field.
  const std::pair<std::string, std::string> cases[] = {
      {read_error<Frame>("[v.header]\nseq = -1\ntimestamp_us = 0\nframe_id = ''"),
       "invalid value: integer `-1`, expected u32\nin `header.seq`\n"},
      {read_error<Entry>("v = [1, 2, 3]"),
       "invalid length 3, expected struct Entry with 4 elements\n"},
      {read_error<Entry>("v = [1, 2, 3, 4, 5]"),
       "invalid length 5, expected fewer elements in array\n"},
      {read_error<Entry>("v = [1.5, 2, 3, 4, 5]"),
       "invalid type: floating point `1.5`, expected u8\n"},
      {read_error<Entry>("[v]"), "missing field `nid`\n"},
      {read_error<Entry>("[v]\nnid = 1\nstatus_word = 2\npos = 3"), "missing field `vel`\n"},
      {read_error<Entry>("[v]\nnid = 256"), "invalid value: integer `256`, expected u8\nin `nid`\n"},
      {read_error<Entry>("[v]\nnid = 2.0"),
       "invalid type: floating point `2.0`, expected u8\nin `nid`\n"},
      // Two faulty entries: the first by key order is reported, missing
      // fields only when every present entry converted.
      {read_error<Entry>("[v]\nvel = 'x'\nnid = true"),
       "invalid type: boolean `true`, expected u8\nin `nid`\n"},
      {read_error<Entry>("[v]\nstatus_word = -1\npos = 'x'"),
       "invalid type: string \"x\", expected f32\nin `pos`\n"},
      {read_error<Entry>("v = 5"), "invalid type: integer `5`, expected struct Entry\n"},
      {read_error<Frame>("[v]\nvalues = {}"), "invalid type: map, expected a sequence\nin `values`\n"},
      {read_error<Frame>("[v]\nfw = [1, 2]"),
       "invalid length 2, expected an array of length 3\nin `fw`\n"},
      {read_error<Frame>("[v]\nfw = [1, 2, 3, 4]"),
       "invalid length 4, expected fewer elements in array\nin `fw`\n"},
      {read_error<Frame>("[v]\nentries = [[1, 2, 3, 'x']]"),
       "invalid type: string \"x\", expected f64\nin `entries`\n"},
      {read_error<std::vector<std::int16_t>>("v = [1, 40000]"),
       "invalid value: integer `40000`, expected i16\n"},
      {read_error<bool>("v = 1"), "invalid type: integer `1`, expected a boolean\n"},
      {read_error<std::string>("v = [1]"), "invalid type: sequence, expected a string\n"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ParamTree, AcceptedForms) {
  // Holds the upper limits 255 and 65535 of the integer fields, whole numbers for float fields, a
  // key that Entry lacks, and a TOML date-time.
  auto doc = parse(R"(
    a = { nid = 255, status_word = 0, pos = 2, vel = 2, extra = "ignored" }
    b = [0, 65535, 0.5, -1]
    when = 1979-05-27T07:32:00Z
  )");
  EXPECT_EQ(from_param_value<Entry>(doc.at("a")), (Entry{255, 0, 2.0f, 2.0}));
  EXPECT_EQ(from_param_value<Entry>(doc.at("b")), (Entry{0, 65535, 0.5f, -1.0}));
  // An unquoted date-time converts to its text when a string is asked for.
  EXPECT_EQ(from_param_value<std::string>(doc.at("when")), "1979-05-27T07:32:00Z");
}

TEST(ParamTree, WrittenValuesReadBack) {
  // The timestamp is 2^63 - 1, the largest value a signed 64-bit integer can hold.
  Frame f{{7, 9223372036854775807ull, "palm"}, {{1, 2, 0.1f, 0.2}}, {1, 2, 3}, -5, {0.1f, 2.5f}};
  auto node = to_param_value(f);
  ASSERT_TRUE(node.has_value());
  const ParamTable& table = *node->as_table();
  // The tree holds floats as doubles, so 0.1f appears with its widened digits, unlike in JSON.
  // Narrowing it again gives the same float, which is why the whole frame compares equal below.
  EXPECT_EQ(table.at("entries").as_array()->at(0).as_table()->at("pos"),
            ParamValue(0.10000000149011612));
  EXPECT_EQ(table.at("header").as_table()->at("timestamp_us"),
            ParamValue(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(from_param_value<Frame>(*node), f);

  // One more than the signed limit. The whole conversion fails; the number is neither wrapped nor
  // turned into a float.
  f.header.timestamp_us = 9223372036854775808ull;
  auto too_large = to_param_value(f);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message(), "u64 value was too large");

  // A NaN survives the trip but its sign does not: a negative one comes back positive. It needs
  // isnan because NaN never equals itself.
  auto nan = to_param_value(-std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(nan.has_value());
  auto back = from_param_value<float>(*nan);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::isnan(*back));
  EXPECT_FALSE(std::signbit(*back));
}

}  // namespace
}  // namespace kivo::core::payload::test
