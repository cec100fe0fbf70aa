#include "base/num_text.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(plain(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(plain(16777216.0f), "16777216");
}

TEST(NumText, ExponentForms) {
  EXPECT_EQ(exp_shortest(1e-7), "1e-7");
  EXPECT_EQ(exp_shortest(1.5e10), "1.5e10");
  EXPECT_EQ(exp_shortest(-2.5e-300), "-2.5e-300");
  EXPECT_EQ(exp_fixed(1e-5, 2), "1.00e-5");
  EXPECT_EQ(exp_fixed(12345.0, 2), "1.23e4");
  EXPECT_EQ(exp_fixed(-0.000123456, 3), "-1.235e-4");
  EXPECT_EQ(fixed(0.5, 2), "0.50");
  EXPECT_EQ(fixed(1.0 / 3.0, 6), "0.333333");
}

TEST(NumText, Hex) {
  EXPECT_EQ(hex_upper(0x1a, 4), "0x001A");
  EXPECT_EQ(hex_upper(0xABCDE, 4), "0xABCDE");
  EXPECT_EQ(hex_upper(0x13, 2), "0x13");
  EXPECT_EQ(hex_lower(0x1a, 4), "0x001a");
}

TEST(NumText, ShortestDigits) {
  auto d = shortest_digits(1234.5);
  EXPECT_EQ(d.digits, "12345");
  EXPECT_EQ(d.exponent, 3);
  EXPECT_FALSE(d.negative);
}

}  // namespace
}  // namespace kivo::base::num
