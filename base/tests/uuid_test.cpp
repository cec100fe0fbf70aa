/*
 * Checks the text forms of a UUID, the version and variant digits of generated ones, and the
 * timestamp at the front of version 7.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kivo::base {
namespace {

using namespace std::chrono;

TEST(Uuid, TextFormsShowTheBytesInOrder) {
  Uuid u{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
         0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87};
  EXPECT_EQ(uuid_text(u), "01234567-89ab-cdef-f0e1-d2c3b4a59687");
  EXPECT_EQ(uuid_hex(u), "0123456789abcdeff0e1d2c3b4a59687");
}

TEST(Uuid, VersionAndVariantBits) {
  // The digit after the second hyphen is the version. The one after the third carries the variant:
  // its top two bits are 10, which leaves 8, 9, a or b.
  const std::regex v4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  const std::regex v7(R"([0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto a = uuid_text(uuid_v4());
    auto b = uuid_text(uuid_v7());
    EXPECT_TRUE(std::regex_match(a, v4)) << a;
    EXPECT_TRUE(std::regex_match(b, v7)) << b;
    seen.insert(a);
    seen.insert(b);
  }
  // Two ids per round for 200 rounds; a smaller set would mean a repeat.
  EXPECT_EQ(seen.size(), 400u);
  EXPECT_TRUE(std::regex_match(uuid_v4_hex(), std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
}

TEST(Uuid, Version7StartsWithTheMilliseconds) {
  struct Case {
    system_clock::time_point at;
    const char* prefix;  // first 13 characters: 48 bits of milliseconds
  };
  // The 999 microseconds are cut off and do not round up to the next millisecond. A time before
  // the epoch is clamped to zero instead of wrapping to a huge 48-bit value.
  const Case cases[] = {
      {system_clock::time_point(milliseconds(0x0191e7c42c4eLL)), "0191e7c4-2c4e"},
      {system_clock::time_point(milliseconds(0x0191e7c42c4eLL) + microseconds(999)),
       "0191e7c4-2c4e"},
      {system_clock::time_point(milliseconds(-5)), "00000000-0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(uuid_text(uuid_v7(c.at)).substr(0, 13), c.prefix);
  // Later milliseconds sort later as text.
  auto t = system_clock::now();
  // The prefixes already differ by one millisecond, so the random digits after them cannot affect
  // the order.
  EXPECT_LT(uuid_text(uuid_v7(t)), uuid_text(uuid_v7(t + milliseconds(1))));
}

}  // namespace
}  // namespace kivo::base
