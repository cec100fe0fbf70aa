#include "base/text.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::base {
namespace {

// The strict check and the character decoder are two readings of one rule:
// every text of up to two bytes, three-byte texts behind every multi-byte
// lead, and four-byte texts around the limits must be judged alike by both.
bool valid_by_decoding(std::string_view text) {
  while (!text.empty()) {
    auto c = decode_utf8(text);
    if (!c) return false;
    text.remove_prefix(c->length);
  }
  return true;
}

TEST(Utf8, ValidationAgreesWithDecodingOnEveryShortText) {
  std::string text;
  for (int v = 0; v < 0x10000; ++v) {
    for (int len : {1, 2}) {
      if (len == 1 && v > 0xFF) continue;
      text.clear();
      if (len == 2) text += static_cast<char>(v >> 8);
      text += static_cast<char>(v & 0xFF);
      ASSERT_EQ(is_valid_utf8(text), valid_by_decoding(text)) << debug_quote(text);
    }
  }
  // Three bytes behind every lead byte of a multi-byte character.
  for (int lead = 0xE0; lead <= 0xF4; ++lead) {
    for (int v = 0; v < 0x10000; ++v) {
      text = {static_cast<char>(lead), static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
      ASSERT_EQ(is_valid_utf8(text), valid_by_decoding(text)) << debug_quote(text);
    }
  }
  for (int lead : {0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8}) {
    for (int second = 0x70; second <= 0xC0; ++second) {
      for (int rest : {0x7F, 0x80, 0xBF, 0xC0}) {
        text = {static_cast<char>(lead), static_cast<char>(second), static_cast<char>(rest),
                static_cast<char>(rest)};
        EXPECT_EQ(is_valid_utf8(text), valid_by_decoding(text)) << debug_quote(text);
      }
    }
  }
}

TEST(Utf8, RefusalsAndEncoding) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xc0\xaf", false},                             // overlong '/'
      {"\xe0\x80\xaf", false},                         // overlong, three bytes
      {"\xed\xa0\x80", false},                         // surrogate U+D800
      {"\xf4\x90\x80\x80", false},                     // U+110000
      {"\xe2\x82", false},                             // cut short
      {"\x80", false},                                 // lone continuation
  };
  for (auto [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << debug_quote(text);

  for (char32_t c : {U'\0', U'\x7f', U'\x80', U'\x7ff', U'\x800', U'\xd7ff', U'\xe000', U'\xffff',
                     U'\x10000', U'\x10ffff'}) {
    std::string out;
    append_utf8(out, c);
    auto back = decode_utf8(out);
    ASSERT_TRUE(back) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(back->code_point, c);
    EXPECT_EQ(back->length, out.size());
  }
}

TEST(DebugText, QuotesEscapeWhatIsNotPlainlyVisible) {
  const std::pair<std::string_view, std::string_view> quoted[] = {
      {"q\"b\\s", R"("q\"b\\s")"},
      {"tab\tnl\ncr\rnul", R"("tab\tnl\ncr\rnul")"},
      {std::string_view("z\0", 2), R"("z\0")"},
      {"esc\x1b\x7f", R"("esc\u{1b}\u{7f}")"},
      {"c1\xc2\x85", R"("c1\u{85}")"},
      {"zw\xe2\x80\x8b", R"("zw\u{200b}")"},
      {"'\xc3\xa9", "\"'\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (auto [text, want] : quoted) EXPECT_EQ(debug_quote(text), want) << want;

  const std::pair<char32_t, std::string_view> chars[] = {
      {U'a', "'a'"},           {U'\'', R"('\'')"},       {U'"', R"('"')"},
      {U'\n', R"('\n')"},      {U'\x1b', R"('\u{1b}')"}, {U'\x200b', R"('\u{200b}')"},
      {U'\xe9', "'\xc3\xa9'"},
  };
  for (auto [c, want] : chars) EXPECT_EQ(debug_quote_char(c), want) << want;

  const std::vector<std::string> names{"q\"b\\s", "tab\tnl\n", "esc\x1b\x7f", "c1\xc2\x85",
                                       "\xc3\xa9"};
  EXPECT_EQ(debug_list(names), R"(["q\"b\\s", "tab\tnl\n", "esc\u{1b}\u{7f}", "c1\u{85}", ")"
                               "\xc3\xa9\"]");
  // A name holding the separator cannot pass for two names.
  EXPECT_NE(debug_list(std::vector<std::string>{"a\", \"b"}),
            debug_list(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(debug_list(std::vector<std::string_view>{}), "[]");
}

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
