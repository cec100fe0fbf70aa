/*
 * Pins the typed payload entry points on test records: which of them exist at compile time, how
 * the runtime format byte selects Postcard (0), JSON (1) or little-endian bytes (2 and the higher
 * values tried here), and what error a refused call carries. Failures come back as values of
 * std::expected, so a helper can flatten good and bad results into strings for one table. The last
 * test feeds random bytes and mutated JSON to the decoders and ignores what they return.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/payload/codec_impl.hpp"
#include "core/tests/payload_test_records.hpp"
#include "core/tests/payload_test_util.hpp"

namespace kivo::core::payload::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Which typed entries exist follows the record's group, at compile time.
template <class T>
constexpr bool kHasEncode = requires(const T& v) { encode_typed_payload(v, 0); };
template <class T>
constexpr bool kHasDecode = requires(std::span<const std::uint8_t> s) {
  decode_typed_payload<T>(s, 0);
};
// A type that moves to another group breaks the build here, before any test runs.
static_assert(kHasEncode<Entry> && kHasDecode<Entry>);
static_assert(!kHasEncode<Frame> && kHasDecode<Frame>);
static_assert(!kHasEncode<Status> && !kHasDecode<Status>);
static_assert(kHasEncode<std::string> && kHasEncode<std::vector<float>>);
static_assert(!kHasEncode<std::vector<double>> && kHasDecode<std::vector<double>>);

// Reduces a result to "ok" or the formatted error, so both outcomes fit one table; the decoded
// value itself is not compared.
template <class T>
std::string decode_detail(const Bytes& payload, std::uint8_t format) {
  auto v = decode_typed_payload<T>(payload, format);
  return v ? "ok" : fmt::format("{}", v.error());
}

TEST(TypedPayload, DecodeFailuresNameTypeAndCause) {
  // The long JSON row spells [1,2,3,4], a space and x, so the stray x is character 11; a trailing
  // newline after [] is accepted. Postcard treats leftovers differently: the last row has EE after
  // the 1 + 2 + 4 + 8 bytes of the Entry and still decodes.
  const std::pair<std::string, std::string> cases[] = {
      {decode_detail<Frame>({}, 0),
       "Failed to deserialize test::frame::Frame: Hit the end of buffer, expected more data"},
      {decode_detail<std::uint8_t>({1}, 2),
       "Failed to deserialize u8 from LE bytes: u8 does not support le_bytes deserialization"},
      {decode_detail<Entry>({1}, 7),
       "Failed to deserialize test::entry::Entry from LE bytes: test::entry::Entry does not "
       "support le_bytes deserialization"},
      {decode_detail<std::string>({1, 0xFF}, 0),
       "Failed to deserialize std::string: Tried to parse invalid utf-8"},
      {decode_detail<Entry>(from_hex("5B 31 2C 32 2C 33 2C 34 5D 20 78"), 1),
       "Failed to deserialize test::entry::Entry from JSON: trailing characters at line 1 "
       "column 11"},
      {decode_detail<std::vector<double>>(from_hex("5B 5D 0A"), 1), "ok"},
      {decode_detail<Entry>(from_hex("03 AC 02 00 00 80 3F 00 00 00 00 00 00 00 00 EE"), 0), "ok"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // The hex spells ["a"], and column 4 is the closing quote: the position reported is the end of
  // the offending string, not its start.
  auto err = decode_typed_payload<std::vector<std::uint16_t>>(from_hex("5B 22 61 22 5D"), 1);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().format, PayloadFormat::Json);
  EXPECT_EQ(err.error().cause, "invalid type: string \"a\", expected u16 at line 1 column 4");
}

TEST(TypedPayload, ByteSequenceIsTheOnlyLittleEndianType) {
  // These formats pass the bytes through with no length prefix, so an empty sequence gives an
  // empty payload.
  for (std::uint8_t format : {2, 3, 255}) {
    EXPECT_EQ(decode_typed_payload<Bytes>(Bytes{1, 2, 3}, format), (Bytes{1, 2, 3}));
    EXPECT_EQ(decode_typed_payload<Bytes>(Bytes{}, format), Bytes{});
    EXPECT_EQ(encode_typed_payload(Bytes{1, 2, 3}, format), (Bytes{1, 2, 3}));
    EXPECT_EQ(encode_typed_payload(Bytes{}, format), Bytes{});
    auto e = encode_typed_payload(Entry{}, format);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().format, PayloadFormat::LeBytes);
    EXPECT_EQ(e.error().cause, "test::entry::Entry does not support le_bytes serialization");
  }
  // The same empty sequence takes space in the other formats: Postcard writes its length as one
  // zero byte, JSON writes a pair of brackets.
  EXPECT_EQ(encode_typed_payload(Bytes{}, 0), Bytes{0});
  EXPECT_EQ(encode_typed_payload(Bytes{}, 1), from_hex("5B 5D"));
  EXPECT_EQ(encode_typed_payload(std::uint8_t{5}, 1), from_hex("35"));
}

TEST(TypedPayload, PostcardIsBoundedByTheScratchArea) {
  // 4094 elements need a two-byte varint length plus 4094 data bytes, exactly 4096. The length
  // splits into its low seven bits, 0x7E, sent with the continuation bit as 0xFE, and the
  // remaining 31, sent as 0x1F.
  auto fits = encode_typed_payload(Bytes(4094, 7), 0);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 4096u);
  EXPECT_EQ((*fits)[0], 0xFE);
  EXPECT_EQ((*fits)[1], 0x1F);
  auto full = encode_typed_payload(Bytes(4095, 7), 0);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().format, PayloadFormat::Postcard);
  // 1023 floats take 2 + 4092 = 4094 bytes and fit; 1024 take 2 + 4096 = 4098 and do not.
  EXPECT_TRUE(encode_typed_payload(std::vector<float>(1023), 0).has_value());
  EXPECT_FALSE(encode_typed_payload(std::vector<float>(1024), 0).has_value());
  // JSON has no bound.
  EXPECT_TRUE(encode_typed_payload(Bytes(10000, 7), 1).has_value());
}

TEST(TypedPayload, EncodeThenDecodeInBothFormats) {
  // 0.5 and -1.25 are exact in binary, so the equality below does not hinge on rounding in the
  // JSON text.
  Entry e{3, 300, 0.5f, -1.25};
  for (std::uint8_t format : {0, 1}) {
    auto bytes = encode_typed_payload(e, format);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(decode_typed_payload<Entry>(*bytes, format), e);
  }
}

}  // namespace
}  // namespace kivo::core::payload::test

namespace kivo::core::payload::test {
namespace {

// Random and mutated input must only ever be refused, never read out of
// bounds (run under the sanitizer build as well).
TEST(HostileInput, RandomBytesAreRefusedOrDecoded) {
  std::random_device rd;
  unsigned seed = rd();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::string seed_text = json_encode(
      Frame{{1, 2, "a\"b"}, {{1, 2, 0.5f, 1e300}, {3, 4, -1.0f, 0.0}}, {1, 2, 3}, -1, {1.5f}});
  const std::string_view alphabet = "[]{},:\"\\0123456789.eE+-truefalsn \n";
  for (int i = 0; i < 20000; ++i) {
    Bytes bytes(rng() % 64);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    (void)postcard_decode<Frame>(bytes);
    (void)postcard_decode<Status>(bytes);
    std::string text = seed_text;
    // k starts between 0 and 3 and runs down to 0, so each text gets one to four edits.
    for (int k = static_cast<int>(rng() % 4); k >= 0; --k) {
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + rng() % 3); break;
        default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
      // An erase can remove the whole text, and the next edit takes a remainder by text.size(),
      // which must not be zero.
      if (text.empty()) text = "[";
    }
    (void)decode_json_payload<Frame>(text);
    (void)decode_json_payload<std::vector<std::string>>(text);
  }
}

}  // namespace
}  // namespace kivo::core::payload::test
