#include "base/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kivo::base {
namespace {

TEST(LossyUtf8, EachMaximalBadSubpartBecomesOneReplacement) {
  // Expected forms are those of Python's bytes.decode("utf-8", "replace").
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain/ascii", "plain/ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x80" "b", "a" + r + "b"},
      {"\xE2\x82", r},                              // truncated at the end
      {"\xE2\x82" "A", r + "A"},                    // truncated before ASCII
      {"\xF0\x9F\x98", r},                          // three of four bytes
      {"\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80" + r},
      {"\xF0\x80\x80", r + r + r},                  // overlong: lead byte alone
      {"\xED\xA0\x80", r + r + r},                  // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},          // above U+10FFFF
      {"\xC0\xAF", r + r},                          // never-valid lead byte
      {std::string("x\0y", 3), std::string("x\0y", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << debug_quote(c.in);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in))) << debug_quote(c.in);
  }
}

}  // namespace
}  // namespace kivo::base
