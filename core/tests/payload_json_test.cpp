/*
 * Pins the JSON form of the payload records: the exact text the writer gives, and the exact
 * message with line and column the reader gives for text it refuses. Values go through json_encode
 * to text and back through decode_json_payload<T>, whose result holds either the value or an
 * error. Fixed tables cover chosen edge cases, and random frames and float bit patterns cover the
 * rest. The random tests draw a fresh seed on each run and attach it to their failures, so a
 * failing run can be repeated by putting that seed in by hand.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "core/payload/codec_impl.hpp"
#include "core/tests/payload_test_records.hpp"

namespace kivo::core::payload::test {
namespace {

// Folds the outcome into one string, so a table row can hold input and expectation side by side. A
// text that is wrongly accepted yields "ok" and shows up as a plain mismatch.
template <class T>
std::string read_error(std::string_view text) {
  auto v = decode_json_payload<T>(text);
  return v ? "ok" : v.error().message();
}

TEST(JsonWriter, CompactObjectsInDeclarationOrder) {
  EXPECT_EQ(json_encode(Entry{3, 300, 0.5f, -1.25}),
            R"({"nid":3,"status_word":300,"pos":0.5,"vel":-1.25})");
  // Whole floating point values keep a ".0", which tells them apart from the integer fields beside
  // them.
  EXPECT_EQ(json_encode(Entry{}), R"({"nid":0,"status_word":0,"pos":0.0,"vel":0.0})");
  // The float 0.1f must print as 0.1, the shortest digits for its own width. Widened to double
  // first it would print as 0.10000000149011612.
  Frame f{{1, 1000, "palm"}, {{1, 2, 0.1f, 0.1}}, {1, 2, 3}, -7, {}};
  EXPECT_EQ(json_encode(f),
            R"({"header":{"seq":1,"timestamp_us":1000,"frame_id":"palm"},)"
            R"("entries":[{"nid":1,"status_word":2,"pos":0.1,"vel":0.1}],"fw":[1,2,3],)"
            R"("temp":-7,"values":[]})");
  // NaN and infinity become null. This is one way only: the reader refuses null for a float field.
  EXPECT_EQ(json_encode(std::vector<float>{std::nanf(""), -INFINITY, 1e13f}), "[null,null,1e+13]");
  EXPECT_EQ(json_encode(std::vector<std::uint8_t>{1, 2}), "[1,2]");
  // A std::uint8_t is a character type in C++, so this checks that it is written as a number and
  // not as the character with code 5.
  EXPECT_EQ(json_encode(std::uint8_t{5}), "5");
  // The magnitude 2^63 does not fit in std::int64_t, so a writer that negates the value before
  // printing would overflow here.
  EXPECT_EQ(json_encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  // An empty optional still writes its key, with null as the value, and an enum is written by its
  // variant name.
  EXPECT_EQ(json_encode(Status{Action::Prepare, 1, std::nullopt}),
            R"({"action":"Prepare","progress":1,"error_code":null})");
}

TEST(JsonWriter, StringEscapes) {
  EXPECT_EQ(json_encode(std::string("a\tb\"c\x1f/\xc3\xa9\\\x0b\x7f\b\f\n\r")),
            "\"a\\tb\\\"c\\u001f/\xc3\xa9\\\\\\u000b\x7f\\b\\f\\n\\r\"");
}

// A record may be given as an object or as an array of its fields in declaration order, and the
// two forms may be mixed within one text.
TEST(JsonReader, AcceptsEitherFormAtEveryLevel) {
  Frame want{{1, 1000, "p\"a/\xc3\xa9"}, {{1, 2, 0.5f, 2.0}, {3, 4, -0.0f, 1e300}}, {1, 2, 3}, -7,
             {1.0f, 2.0f}};
  const char* texts[] = {
      R"({"header":{"seq":1,"timestamp_us":1000,"frame_id":"p\"a\/\u00e9"},)"
      R"("entries":[{"nid":1,"status_word":2,"pos":0.5,"vel":2},[3,4,-0,1e300]],)"
      R"("fw":[1,2,3],"temp":-7,"values":[1,2.0]})",
      // Reverse key order, blanks everywhere, unknown keys of any shape.
      " {\n \"values\" : [ 1 , 2e0 ] ,\r\n\t\"temp\":-7, \"extra\": [{\"a\":[1,{\"b\":null}]}],"
      " \"fw\" : [1,2,3], \"entries\": [[1,2,0.5,2.0],{\"vel\":1e300,\"pos\":-0.0,"
      "\"status_word\":4,\"nid\":3}], \"header\":[1,1000,\"p\\\"a/\xc3\xa9\"] }\n",
  };
  for (const char* text : texts) {
    auto v = decode_json_payload<Frame>(text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(*v, want);
    // The comparison above treats -0.0 and 0.0 as equal, so the sign needs its own check. Both
    // spellings, -0 and -0.0, must keep it.
    EXPECT_TRUE(std::signbit(v->entries[1].pos));
  }
  auto status = decode_json_payload<Status>(R"({"action":"Cancel","progress":1,"error_code":7})");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (Status{Action::Cancel, 1, 7}));
}

TEST(JsonReader, RefusedTextsGiveMessageAndPosition) {
  // Too few array elements give "invalid length", while a surplus one gives "trailing characters"
  // at that element: in [1,2,3,4,5] the 5 is at column 10. Entry has no field "x", so the rows
  // using it show that skipped values are still checked for syntax. An integer of 2^64 is read as
  // floating point, as is -0, and an integer field then refuses both. Rows cut with substr compare
  // only the start of the message.
  const std::pair<std::string, std::string> cases[] = {
      {read_error<Entry>(""), "EOF while parsing a value at line 1 column 0"},
      {read_error<Entry>("  \n "), "EOF while parsing a value at line 2 column 1"},
      {read_error<Entry>("[1,2]"),
       "invalid length 2, expected struct Entry with 4 elements at line 1 column 5"},
      {read_error<Entry>("[1,2,3,4,5]"), "trailing characters at line 1 column 10"},
      {read_error<Entry>("[1,2,3,4,]"), "trailing comma at line 1 column 10"},
      {read_error<Entry>("[1,2,3,]"), "trailing comma at line 1 column 8"},
      {read_error<Entry>("[1 2]"), "expected `,` or `]` at line 1 column 4"},
      {read_error<Entry>("[1,2"), "EOF while parsing a list at line 1 column 4"},
      {read_error<One>("[]"), "invalid length 0, expected struct One with 1 element at line 1 column 2"},
      {read_error<Entry>("5"), "invalid type: integer `5`, expected struct Entry at line 1 column 1"},
      {read_error<Entry>("x"), "expected value at line 1 column 1"},
      {read_error<Entry>(R"({"nid":1.0})"),
       "invalid type: floating point `1.0`, expected u8 at line 1 column 10"},
      {read_error<Entry>(R"({"nid":1e2})").substr(0, 54),
       "invalid type: floating point `100.0`, expected u8 at l"},
      {read_error<Entry>(R"({"nid":256})").substr(0, 45),
       "invalid value: integer `256`, expected u8 at "},
      {read_error<Entry>(R"({"nid":-1})").substr(0, 44), "invalid value: integer `-1`, expected u8 at "},
      {read_error<Entry>(R"({"nid":-0})").substr(0, 53),
       "invalid type: floating point `-0.0`, expected u8 at l"},
      {read_error<Entry>(R"({"nid":true})").substr(0, 46),
       "invalid type: boolean `true`, expected u8 at l"},
      {read_error<Entry>(R"({"nid":"a"})").substr(0, 45), "invalid type: string \"a\", expected u8 at line"},
      {read_error<Entry>(R"({"nid":18446744073709551616})").substr(0, 60),
       "invalid type: floating point `1.8446744073709552e+19`, expec"},
      {read_error<Entry>(R"({"nid":1,"nid":1})"), "duplicate field `nid` at line 1 column 14"},
      {read_error<Entry>(R"({"nid":1})"), "missing field `status_word` at line 1 column 9"},
      {read_error<Entry>(R"({"nid":1,})"), "trailing comma at line 1 column 10"},
      {read_error<Entry>(R"({"nid" 1})"), "expected `:` at line 1 column 8"},
      {read_error<Entry>(R"({"nid":1 "x":1})"), "expected `,` or `}` at line 1 column 10"},
      {read_error<Entry>(R"({nid:1})"), "key must be a string at line 1 column 2"},
      {read_error<Entry>(R"({"nid":1)"), "EOF while parsing an object at line 1 column 8"},
      {read_error<Entry>(R"({"ni)"), "EOF while parsing a string at line 1 column 4"},
      {read_error<Entry>("{\"x\":\"a\x01\"}"),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {read_error<Entry>("{\"x\":\"\xff\"}"), "invalid unicode code point at line 1 column 8"},
      {read_error<Entry>(R"({"x":"\q"})"), "invalid escape at line 1 column 8"},
      {read_error<Entry>(R"({"x":"\u12G4"})"), "invalid escape at line 1 column 11"},
      {read_error<Entry>(R"({"x":"\ud800"})"), "unexpected end of hex escape at line 1 column 13"},
      {read_error<Entry>(R"({"x":"\ud800\u0041"})"),
       "lone leading surrogate in hex escape at line 1 column 18"},
      {read_error<Entry>(R"({"x":"\udc00"})"),
       "lone leading surrogate in hex escape at line 1 column 12"},
      {read_error<Entry>(R"({"x":tru})"), "expected ident at line 1 column 9"},
      {read_error<Entry>(R"({"x":tr)"), "EOF while parsing a value at line 1 column 7"},
      {read_error<Entry>(R"({"x":01})"), "invalid number at line 1 column 7"},
      {read_error<Entry>(R"({"x":-})"), "invalid number at line 1 column 7"},
      {read_error<Entry>(R"({"x":1.})"), "invalid number at line 1 column 8"},
      {read_error<Entry>(R"({"x":1e+})"), "invalid number at line 1 column 9"},
      {read_error<Entry>(R"({"x":+1})"), "expected value at line 1 column 6"},
      {read_error<Entry>(R"({"x":[1,]})"), "trailing comma at line 1 column 9"},
      {read_error<Entry>(R"({"x":{"a" 1}})"), "expected `:` at line 1 column 11"},
      {read_error<Entry>("[1,2,3,4] x"), "trailing characters at line 1 column 11"},
      {read_error<Frame>(R"({"fw":[1,2]})"),
       "invalid length 2, expected an array of length 3 at line 1 column 11"},
      {read_error<Frame>(R"({"fw":[1,2,3,4]})"), "trailing characters at line 1 column 14"},
      {read_error<Frame>(R"({"fw":{}})"),
       "invalid type: map, expected an array of length 3 at line 1 column 7"},
      {read_error<Frame>(R"({"values":{}})"), "invalid type: map, expected a sequence at line 1 column 11"},
      {read_error<Frame>(R"({"values":[null]})"), "invalid type: null, expected f32 at line 1 column 15"},
      {read_error<Frame>(R"({"values":[1e39]})"), "number out of range at line 1 column 15"},
      {read_error<Frame>(R"({"header":{"frame_id":5}})"),
       "invalid type: integer `5`, expected a string at line 1 column 23"},
      {read_error<Entry>(R"({"vel":1e400})"), "number out of range at line 1 column 12"},
      {read_error<Entry>(R"({"vel":null})"), "invalid type: null, expected f64 at line 1 column 11"},
      {read_error<std::vector<std::string>>(R"(["a",1])"),
       "invalid type: integer `1`, expected a string at line 1 column 6"},
      {read_error<Status>(R"({"action":"Go"})"),
       "unknown variant `Go`, expected one of `None`, `Prepare`, `Cancel` at line 1 column 14"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(JsonReader, NumbersRoundToTheFieldsOwnWidth) {
  EXPECT_EQ(decode_json_payload<float>("2"), 2.0f);
  // 16777217 is 2^24 + 1, halfway between two floats. The tie goes to the even neighbour,
  // 16777216.
  EXPECT_EQ(decode_json_payload<float>("16777217"), 16777216.0f);
  // The same text is out of range for a float, as the refusal table shows, so the limit depends on
  // the target type.
  EXPECT_EQ(decode_json_payload<double>("1e39"), 1e39);
  // Too small a number rounds to zero and is accepted, whereas too large a number is an error.
  EXPECT_EQ(decode_json_payload<float>("1e-50"), 0.0f);
  // Nearest float32 straight from the text: via float64 this would round twice.
  EXPECT_EQ(decode_json_payload<float>("1.00000005960464477539062499"), 1.0f);
  // The lowest value has no positive counterpart in its type, so the digits cannot be read as a
  // signed number and negated afterwards.
  EXPECT_EQ(decode_json_payload<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(decode_json_payload<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  // The range is not symmetric: 128 is one too many for std::int8_t, while -128 just fits.
  EXPECT_FALSE(decode_json_payload<std::int8_t>("128").has_value());
  EXPECT_EQ(decode_json_payload<std::int8_t>("-128"), -128);
}

// Compares the bits and not the values, so a lost sign on -0.0 counts as a failure. Only finite
// values may be passed, since the others are written as null and would not read back.
template <class F>
void expect_bits_round_trip(F v) {
  using U = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
  std::string text = json_encode(v);
  auto back = decode_json_payload<F>(text);
  // A failed ASSERT leaves only this helper. The caller's loop goes on with its next value.
  ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
  EXPECT_EQ(std::bit_cast<U>(*back), std::bit_cast<U>(v)) << text;
}

TEST(JsonReader, WrittenFloatsReadBackBitForBit) {
  // These are the edges of the float range, where shortest-digit printing is most delicate. The
  // nextafter call gives the largest subnormal, just below the smallest normal value.
  for (float f : {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                  std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 0.1f,
                  -0.0f, 1e13f, 16777216.0f, std::nextafter(std::numeric_limits<float>::min(), 0.f)}) {
    expect_bits_round_trip(f);
  }
  for (double d : {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                   std::numeric_limits<double>::max(), -0.0, 1e-6, 1e16, 5e-324}) {
    expect_bits_round_trip(d);
  }
  std::random_device rd;
  unsigned seed = rd();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    // Drawing raw bits instead of a numeric range spreads the samples over all exponents,
    // subnormals included. The cast keeps the low 32 bits.
    auto f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    auto d = std::bit_cast<double>(rng());
    // Random bits can also form NaN or infinity, which have no JSON number.
    if (std::isfinite(f)) expect_bits_round_trip(f);
    if (std::isfinite(d)) expect_bits_round_trip(d);
  }
}

// An unknown key may hold 100000 nested arrays, far beyond the 127 levels that begin_array allows.
// A skipper that called itself for each level would risk running out of stack here.
TEST(JsonReader, UnknownKeysOfAnyDepthAreSkippedWithoutRecursion) {
  constexpr int kDepth = 100000;
  std::string deep = R"({"nid":1,"status_word":2,"pos":0,"vel":0,"junk":)";
  deep.append(kDepth, '[');
  deep.append(kDepth, ']');
  deep += '}';
  auto v = decode_json_payload<Entry>(deep);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v, (Entry{1, 2, 0, 0}));
  // The two calls remove the closing brace and one bracket, which leaves the outermost array open,
  // so the text ends inside a list.
  deep.pop_back();
  deep.pop_back();
  EXPECT_EQ(read_error<Entry>(deep).substr(0, 24), "EOF while parsing a list");
}

TEST(JsonReader, NestingBudgetAllows127Levels) {
  std::string text(200, '[');
  JsonReader r(text);
  // Opens arrays directly on the reader without closing any, so each call uses up one level. The
  // 128th bracket is consumed before it is refused, hence column 128.
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(r.begin_array("a sequence").has_value()) << i;
  auto err = r.begin_array("a sequence");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonCodec, RandomFramesRoundTrip) {
  std::random_device rd;
  unsigned seed = rd();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 200; ++i) {
    Frame f;
    // A string of up to four newlines, each of which has to be escaped on writing and restored on
    // reading.
    f.header = {static_cast<std::uint32_t>(rng()), rng(), std::string(rng() % 5, '\n')};
    for (std::uint64_t k = rng() % 4; k > 0; --k) {
      // Dividing by 3 and 7 gives fractions with long digit strings, yet the results are always
      // finite. A NaN would break the comparison at the end even after a correct round trip.
      f.entries.push_back({static_cast<std::uint8_t>(rng()), static_cast<std::uint16_t>(rng()),
                           static_cast<float>(static_cast<std::int32_t>(rng())) / 3.0f,
                           static_cast<double>(rng()) / 7.0});
    }
    f.fw = {static_cast<std::uint8_t>(rng()), 0, 255};
    f.temp = static_cast<std::int16_t>(rng());
    f.values.assign(rng() % 8, static_cast<float>(rng() % 1000) / 8.0f);
    auto back = decode_json_payload<Frame>(json_encode(f));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, f);
  }
}

}  // namespace
}  // namespace kivo::core::payload::test
