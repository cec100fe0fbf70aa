/*
 * Runs hand-built frames through rzcobs_decode and DeviceLogDecoder and compares the bytes, text
 * or error that come out. A Payload takes a format index and then the argument bytes in the order
 * the format reads them; encoded() packs them, and decode() unpacks them, looks the index up in
 * the table loaded from an ELF fixture and renders the message. The index numbers in the payloads
 * therefore belong to the fixture's table and have to change with it. The later tests load
 * missing, unsupported and damaged ELF data, where the answer must be an error value.
 */
#include "sdk/log/device_log_decoder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sdk/log/tests/defmt_test_frames.hpp"

namespace kivo::sdk::log {
namespace {

using test::Payload;
using Bytes = std::vector<std::uint8_t>;

const std::filesystem::path kFixtures = KIVO_DEFMT_FIXTURES;

DeviceLogDecoder fixture(const char* name = "defmt_fixture.elf") {
  auto decoder = DeviceLogDecoder::from_elf_file(kFixtures / name);
  EXPECT_TRUE(decoder.has_value()) << (decoder ? "" : decoder.error().message());
  return std::move(*decoder);
}

TEST(Rzcobs, DecodesTheKnownCases) {
  struct Case {
    Bytes in;
    std::optional<Bytes> out;
  };
  // Codes follow their data. A code below 0x80 describes seven bytes, a set bit standing for a
  // zero: 0x7E has bit 0 clear, so {0x05, 0x7E} is 5 and six zeros. Code 0x80 takes seven literal
  // bytes and adds one zero, so {0x41, 0x80} lacks six bytes and fails. A zero byte is refused,
  // alone or between valid codes.
  const std::vector<Case> cases = {
      {{0x7F}, Bytes(7, 0)},
      {{0x05, 0x7E}, Bytes{0x05, 0, 0, 0, 0, 0, 0}},
      {{0x41, 0x80}, std::nullopt},
      {{0x00}, std::nullopt},
      {{0x7F, 0x00, 0x7F}, std::nullopt},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x80}, Bytes{1, 2, 3, 4, 5, 6, 7, 0}},
      {{}, Bytes{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rzcobs_decode(c.in), c.out) << testing::PrintToString(c.in);
  }
  // 0xFF is the long code without a zero after its run: it takes 0xFF - 0x80 + 7 = 134 literal
  // bytes. With one of them erased, 133 remain and the code reaches past the start.
  Bytes run(134, 0x11);
  run.push_back(0xFF);
  EXPECT_EQ(rzcobs_decode(run), Bytes(134, 0x11));
  run.erase(run.begin());
  EXPECT_EQ(rzcobs_decode(run), std::nullopt);
}

TEST(Rzcobs, RandomRoundTripEndsInZeroPaddingOnly) {
  std::random_device rd;
  // The seed differs from run to run and is part of the failure messages; put into rng, it replays
  // the same inputs.
  auto seed = rd();
  std::mt19937 rng(seed);
  for (int n = 0; n < 500; ++n) {
    Bytes in(rng() % 400);
    // Mostly zeros, mostly non-zero, or mixed, so every code kind occurs.
    unsigned zero_chance = rng() % 3 == 0 ? 2 : (rng() % 2 ? 50 : 98);
    for (auto& b : in) b = (rng() % 100 < zero_chance) ? 0 : static_cast<std::uint8_t>(1 + rng() % 255);
    auto out = rzcobs_decode(test::rzcobs_encode(in));
    ASSERT_TRUE(out) << "seed " << seed;
    // The size has to be checked first, because std::equal reads in.size() bytes from the output
    // and would run past the end of a shorter one.
    ASSERT_GE(out->size(), in.size()) << "seed " << seed;
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out->begin())) << "seed " << seed;
    for (std::size_t k = in.size(); k < out->size(); ++k) ASSERT_EQ((*out)[k], 0) << "seed " << seed;
  }
}

TEST(DeviceLogDecoder, FormatsEveryArgumentKind) {
  auto decoder = fixture();
  struct Case {
    const char* name;
    // The format index comes first, then the arguments. In "nested", 8 picks the log line and 9
    // the Point format with 1 and 0xFFFE (-2). A u32 then gives the slice length 2, and each
    // element brings its own index 11 and a discriminant: 1 and the value 5 for Some, 0 for None.
    Payload payload;
    std::string level;
    std::string text;
  };
  // Values of 128 bits come as two u64, low half first: 0 and then 1 << 63 is the smallest signed
  // value. Strings and slices have a u32 length before them, while the fixed arrays in "bytes" and
  // "array" have none. "positional" sends 1 and 255, and its format prints the second argument
  // first and again in hex.
  const std::vector<Case> cases = {
      {"unsigned", Payload().u16(1).u8(200).u16(65535).u32(4000000000u).u64(1ull << 63).u32(7),
       "Info", "unsigned 200 65535 4000000000 9223372036854775808 7"},
      {"println", Payload().u16(2).u8(1).u8(0), "", "println true false"},
      {"signed", Payload().u16(3).u8(0x80).u16(0xFFFF).u32(0xFFFFFFFE).u64(5).u32(0xFFFFFFFD),
       "Warn", "signed -128 -1 -2 5 -3"},
      {"float", Payload().u16(4).f32(1.5f).f64(-0.1), "Error", "float 1.5 -0.1"},
      {"strings", Payload().u16(5).u32(0x00E9).str("h\xC3\xA9").u16(10), "Debug",
       "char \xC3\xA9 str h\xC3\xA9 istr interned"},
      {"bytes", Payload().u16(6).str("\x01\x02").raw({9, 8, 7}).str("hi\n\x01"), "Trace",
       "bytes [1, 2] arr [9, 8, 7] ascii b\"hi\\n\\x01\""},
      {"hints",
       Payload().u16(7).u8(0xAB).u8(0xAB).u16(0x1F).u8(5).u8(8).u8(0xFF).u32(1500000).u8(7), "Info",
       "hex ab 0xAB 0x001f 101 0o10 ff 1.500000 007"},
      {"nested",
       Payload()
           .u16(8)
           .u16(9)
           .u16(1)
           .u16(0xFFFE)  // Point{1,-2}
           .u32(2)
           .u16(11)
           .u8(1)
           .u8(5)
           .u16(11)
           .u8(0)  // [Some(5), None]
           .u16(17)
           .u16(9)
           .u16(3)
           .u16(4)  // Wrap(Point{3,4})
           .str("q\""),
       "Info",
       "nested Point { x: 1, y: -2 } slice [Some(5), None] plain Wrap(Point { x: 3, y: 4 }) debug "
       "\"q\\\"\""},
      {"positional", Payload().u16(12).u8(1).u8(255), "Info", "positional 255 1 ff"},
      {"wide", Payload().u16(15).u64(~0ull).u64(~0ull).u64(0).u64(1ull << 63), "Info",
       "wide 340282366920938463463374607431768211455 -170141183460469231731687303715884105728"},
      {"array", Payload().u16(16).u16(11).u8(1).u8(2).u16(11).u8(0).u32('\n'), "Info",
       "array [Some(2), None] '\\n'"},
      // Debug quoting escapes the quote of its own kind and invisible characters.
      {"debug char", Payload().u16(16).u16(11).u8(0).u16(11).u8(0).u32('\''), "Info",
       "array [None, None] '\\''"},
      {"debug str",
       Payload().u16(8).u16(9).u16(1).u16(2).u32(0).u16(17).u16(9).u16(3).u16(4).str(
           "'\xE2\x80\x8B"),
       "Info",
       "nested Point { x: 1, y: 2 } slice [] plain Wrap(Point { x: 3, y: 4 }) debug "
       "\"'\\u{200b}\""},
  };
  for (const auto& c : cases) {
    auto frame = decoder.decode(c.payload.encoded());
    ASSERT_TRUE(frame) << c.name << ": " << frame.error().message();
    EXPECT_EQ(frame->level, c.level) << c.name;
    EXPECT_EQ(frame->message, c.text) << c.name;
  }
}

// In this fixture a timestamp sits between the index and the arguments. If its four bytes were not
// consumed, the bools would be read from them.
TEST(DeviceLogDecoder, SkipsTheTimestampOfEveryFrame) {
  auto decoder = fixture("defmt_timestamp.elf");
  auto frame = decoder.decode(Payload().u16(2).u32(123456).u8(1).u8(1).encoded());
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->message, "println true true");
}

TEST(DeviceLogDecoder, RefusesWhatItCannotRenderExactly) {
  auto decoder = fixture();
  const std::string eof = "defmt decode error: unexpected end of data";
  const std::string bad = "defmt decode error: malformed frame";
  struct Case {
    const char* name;
    Bytes data;
    std::string error;
  };
  // Format 1 reads 21 bytes with its index; the first case has 5, and the zeros that fill its last
  // group do not make up the rest. Indexes 9 and 1 are known ones in the wrong place: 9 is a
  // type's format used as a log line, 1 a log line used as a nested value. The zero byte fails
  // while unpacking, hence its different text.
  const std::vector<Case> cases = {
      {"truncated", Payload().u16(1).u8(200).u16(1).encoded(), eof},
      {"truncated string", Payload().u16(5).u32('a').u32(1000).raw({'x'}).encoded(), eof},
      {"unknown index", Payload().u16(500).encoded(), bad},
      {"format string as log", Payload().u16(9).u16(1).u16(2).encoded(), bad},
      {"unknown hint", Payload().u16(13).u8(1).encoded(), bad},
      {"bitfield", Payload().u16(14).u8(1).encoded(), bad},
      {"bool out of range", Payload().u16(2).u8(2).u8(0).encoded(), bad},
      {"surrogate char", Payload().u16(5).u32(0xD800).str("").u16(10).encoded(), bad},
      {"invalid utf-8", Payload().u16(5).u32('a').str("\xC3(").u16(10).encoded(), bad},
      {"enum discriminant", Payload().u16(8).u16(11).u8(7).encoded(), bad},
      {"nested log entry", Payload().u16(8).u16(1).encoded(), bad},
      {"zero byte", Bytes{0x01, 0x00, 0x7F}, "rzcobs decode error"},
  };
  for (const auto& c : cases) {
    auto frame = decoder.decode(c.data);
    ASSERT_FALSE(frame) << c.name << ": " << frame->message;
    EXPECT_EQ(frame.error().message(), c.error) << c.name;
  }
  // Self-nesting deeper than any real firmware: refused, not recursed.
  Payload deep;
  deep.u16(8);
  // Each 17 wraps one more value. The refusal has to come before the 100 levels use up the data,
  // since running out would give the eof text.
  for (int k = 0; k < 100; ++k) deep.u16(17);
  auto frame = decoder.decode(deep.encoded());
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), bad);
}

TEST(DeviceLogDecoder, LoadErrorsCarryTheirTexts) {
  auto missing = DeviceLogDecoder::from_elf_file(kFixtures / "missing.elf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to read ELF file " + (kFixtures / "missing.elf").string() +
                ": No such file or directory");
  auto no_table = DeviceLogDecoder::from_elf_file(kFixtures / "defmt_notable.elf");
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error().kind, DecoderError::Kind::NoTable);
  auto version = DeviceLogDecoder::from_elf_file(kFixtures / "defmt_version5.elf");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), "failed to parse ELF: unsupported defmt version 5");
  std::string text = "not an elf file at all";
  auto not_elf = DeviceLogDecoder::from_elf_bytes(Bytes(text.begin(), text.end()));
  ASSERT_FALSE(not_elf);
  EXPECT_EQ(not_elf.error().kind, DecoderError::Kind::Parse);
  EXPECT_TRUE(not_elf.error().message().starts_with("failed to parse ELF: "));
}

TEST(DeviceLogDecoder, SurvivesCorruptedTables) {
  // Flip bytes of the fixture: every outcome must be a value, never a crash.
  std::ifstream in(kFixtures / "defmt_fixture.elf", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  Bytes original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::random_device rd;
  auto seed = rd();
  std::mt19937 rng(seed);
  for (int n = 0; n < 300; ++n) {
    Bytes copy = original;
    for (int k = 0; k < 4; ++k) copy[rng() % copy.size()] = static_cast<std::uint8_t>(rng());
    // About a quarter of the copies are also cut, to a length from 0 to one below the full size.
    if (rng() % 4 == 0) copy.resize(rng() % copy.size());
    auto decoder = DeviceLogDecoder::from_elf_bytes(std::move(copy));
    // Index 8 with a nested 9 makes the decoder follow two table entries, so damage that loading
    // let through is met here too.
    if (decoder) (void)decoder->decode(Payload().u16(8).u16(9).u16(1).u16(2).encoded());
  }
  SUCCEED() << "seed " << seed;
}

}  // namespace
}  // namespace kivo::sdk::log
