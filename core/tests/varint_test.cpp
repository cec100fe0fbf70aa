/*
 * Checks the variable-length integer codec, which stores seven bits per byte, low bits first:
 * exact encodings, refusal of bad input, and round trips, with signed values going through zigzag.
 * A read moves the position past the value on success and leaves it unchanged on failure.
 */
#include "core/varint.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kivo::core::varint {
namespace {

std::vector<std::uint8_t> enc(std::uint64_t v) {
  // encode writes through a raw pointer, so room for the longest case, ten bytes for 64 bits, must
  // exist before the call; its return value then trims the buffer.
  std::vector<std::uint8_t> out(10);
  out.resize(encode(v, out.data()));
  return out;
}

TEST(Varint, GoldenEncodings) {
  const std::pair<std::uint64_t, std::vector<std::uint8_t>> cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {65535, {0xFF, 0xFF, 0x03}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (auto& [v, bytes] : cases) {
    EXPECT_EQ(enc(v), bytes) << v;
    std::size_t pos = 0;
    auto back = decode<std::uint64_t>(bytes, pos);
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(*back, v);
    EXPECT_EQ(pos, bytes.size());
  }
}

TEST(Varint, StrictReads) {
  struct Case {
    std::vector<std::uint8_t> in;
    bool is_u16;
    VarintError err;
  };
  // A 16-bit value splits into 7 + 7 + 2 bits, so its third byte may be at most 0x03; for 64 bits
  // the tenth may be at most 0x01.
  const Case cases[] = {
      {{0xFF, 0xFF, 0x04}, true, VarintError::BadVarint},  // 17th bit set
      {{0xFF, 0xFF, 0x83, 0x00}, true, VarintError::BadVarint},  // no end in 3 bytes
      {{0x80}, true, VarintError::Truncated},
      {{}, false, VarintError::Truncated},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, false,
       VarintError::BadVarint},
  };
  for (auto& c : cases) {
    std::size_t pos = 0;
    std::expected<std::uint64_t, VarintError> r;
    if (c.is_u16) {
      auto r16 = decode<std::uint16_t>(c.in, pos);
      ASSERT_FALSE(r16);
      r = std::unexpected(r16.error());
    } else {
      r = decode<std::uint64_t>(c.in, pos);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.err);
    EXPECT_EQ(pos, 0u);
  }
}

TEST(Varint, ZigzagAndRandomRoundTrip) {
  EXPECT_EQ(zigzag<std::int32_t>(0), 0u);
  EXPECT_EQ(zigzag<std::int32_t>(-1), 1u);
  EXPECT_EQ(zigzag<std::int32_t>(1), 2u);
  EXPECT_EQ(zigzag<std::int64_t>(INT64_MIN), UINT64_MAX);
  auto seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 2000; ++i) {
    // The random shift spreads the values over short and long encodings; unshifted ones would
    // nearly always take nine or ten bytes.
    auto v = rng() >> (rng() % 64);
    auto bytes = enc(v);
    EXPECT_EQ(bytes.size(), encoded_size(v));
    std::size_t pos = 0;
    auto back = decode<std::uint64_t>(bytes, pos);
    ASSERT_TRUE(back) << "seed " << seed;
    EXPECT_EQ(*back, v) << "seed " << seed;
    auto s = static_cast<std::int64_t>(v);
    EXPECT_EQ(unzigzag(zigzag(s)), s) << "seed " << seed;
  }
}

}  // namespace
}  // namespace kivo::core::varint
