/*
 * Pins the exact text of the number formatters by comparing whole strings, so a change of one
 * digit or sign fails. Literal inputs go through the plain, exponent, fixed and JSON forms, then
 * through hex, lists and durations, and last through the raw digit split. The tests share no state
 * and can run in any order.
 */
#include "base/num_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo::base::num {
namespace {

TEST(NumText, PlainDouble) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2"},       {2.5, "2.5"},          {1000.0, "1000"},       {5.0, "5"},
      {0.1, "0.1"},     {1e-7, "0.0000001"},   {-3.25, "-3.25"},       {0.0, "0"},
      {1e21, "1000000000000000000000"},        {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(plain(v), text) << v;
}

TEST(NumText, PlainFloatKeepsItsOwnWidth) {
  EXPECT_EQ(plain(0.1f), "0.1");
  // Widened to double, 0.1f shows its rounding error in 17 digits. A float overload that merely
  // forwarded to the double one would print this text for the check above.
  EXPECT_EQ(plain(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(plain(16777216.0f), "16777216");
}

TEST(NumText, ExponentForms) {
  EXPECT_EQ(exp_shortest(1e-7), "1e-7");
  EXPECT_EQ(exp_shortest(1.5e10), "1.5e10");
  EXPECT_EQ(exp_shortest(-2.5e-300), "-2.5e-300");
  EXPECT_EQ(exp_fixed(1e-5, 2), "1.00e-5");
  EXPECT_EQ(exp_fixed(12345.0, 2), "1.23e4");
  // The mantissa is rounded, not cut: 1.23456 at three decimals gives 1.235.
  EXPECT_EQ(exp_fixed(-0.000123456, 3), "-1.235e-4");
  EXPECT_EQ(fixed(0.5, 2), "0.50");
  EXPECT_EQ(fixed(1.0 / 3.0, 6), "0.333333");
  EXPECT_EQ(fixed_signed(90.0, 1), "+90.0");
  EXPECT_EQ(fixed_signed(-3.5, 1), "-3.5");
  // Zero takes a plus sign, while NaN below gets none.
  EXPECT_EQ(fixed_signed(0.0, 4), "+0.0000");
  EXPECT_EQ(fixed_signed(std::nan(""), 1), "NaN");
  EXPECT_EQ(fixed_signed(INFINITY, 1), "+inf");
}

TEST(NumText, JsonFloatAtItsOwnWidth) {
  const std::pair<float, const char*> f32[] = {
      {0.1f, "0.1"},          {16777216.0f, "16777216.0"}, {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},       {0.000001f, "0.000001"},     {1e-7f, "1e-7"},
      {-0.0f, "-0.0"},        {0.0f, "0.0"},               {500.0f, "500.0"},
      {0.001234f, "0.001234"}, {12.34f, "12.34"},          {-1.25f, "-1.25"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (auto [v, text] : f32) EXPECT_EQ(json_float(v), text) << text;
  // The switch to an exponent depends on the type's width: float still writes 1e12 and 0.000001 in
  // full, double writes 1e15 in full but 0.000001 as 1e-6. Whole numbers written in full keep a
  // ".0", and non-finite values become null because JSON has no number for them.
  const std::pair<double, const char*> f64[] = {
      {1e15, "1000000000000000.0"}, {1e16, "1e+16"},     {0.00001, "0.00001"},
      {0.000001, "1e-6"},           {1.5e300, "1.5e+300"}, {1e20, "1e+20"},
      {1.5e-7, "1.5e-7"},           {0.5, "0.5"},          {-0.0, "-0.0"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (auto [v, text] : f64) EXPECT_EQ(json_float(v), text) << text;
}

TEST(NumText, Hex) {
  EXPECT_EQ(hex_upper(0x1a, 4), "0x001A");
  // The width is a minimum, so five digits are not cut to four.
  EXPECT_EQ(hex_upper(0xABCDE, 4), "0xABCDE");
  EXPECT_EQ(hex_upper(0x13, 2), "0x13");
  EXPECT_EQ(hex_lower(0x1a, 4), "0x001a");
}

TEST(NumText, Lists) {
  const std::uint8_t bytes[] = {0x4B, 0x10, 0x00, 0xFF};
  EXPECT_EQ(hex_byte_list(bytes), "[4b, 10, 00, ff]");
  EXPECT_EQ(hex_byte_list({}), "[]");
  const std::uint32_t seqs[] = {7, 8, 4294967295u};
  EXPECT_EQ(decimal_list(seqs), "[7, 8, 4294967295]");
  EXPECT_EQ(decimal_list(std::span<const std::uint32_t>{}), "[]");
}

TEST(NumText, Durations) {
  using namespace std::chrono_literals;
  // The unit is the largest one that the value fills at least once, with seconds as the top:
  // 3601000ms stays 3601s. Nothing rounds up into the next unit, so 999999ns is 999.999
  // microseconds, not 1ms.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {4012ms, "4.012s"},       {1s, "1s"},           {1s + 1ns, "1.000000001s"},
      {61s + 500ms, "61.5s"},   {1500us, "1.5ms"},    {1ms, "1ms"},
      {999999ns, "999.999\u00b5s"}, {250us, "250\u00b5s"}, {1us, "1\u00b5s"},
      {10ns, "10ns"},           {0ns, "0ns"},         {3601000ms, "3601s"},
  };
  for (auto& [d, text] : cases) EXPECT_EQ(duration(d), text) << text;
}

TEST(NumText, ShortestDigits) {
  // 1234.5 is 1.2345 times ten to the third, so the exponent belongs to the first digit.
  auto d = shortest_digits(1234.5);
  EXPECT_EQ(d.digits, "12345");
  EXPECT_EQ(d.exponent, 3);
  EXPECT_FALSE(d.negative);
}

}  // namespace
}  // namespace kivo::base::num
