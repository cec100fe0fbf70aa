/*
 * Checks the TOML writer from three sides: documents that are parsed, written and parsed again
 * must give an equal table, one document must match its expected layout character by character,
 * and text that is not UTF-8 must be refused. The round trip leaves layout open, which is why the
 * exact text has a test of its own.
 */
#include "sdk/params/toml_writer.hpp"

#include <gtest/gtest.h>

#include "core/payload/param_value.hpp"
#include "sdk/params/param_file.hpp"

namespace kivo::sdk {
namespace {

using core::payload::ParamTable;

ParamTable parse(std::string_view text) { return params::parse_toml(text, "test.toml").value(); }

// Written documents must read back (with the parameter files' reader) to the table written.
TEST(TomlWriterTest, DocumentsReadBackToTheSameTable) {
  // The integer 9007199254740993 is 2^53 + 1, which a double cannot hold, so it would come back
  // altered if integers were written through floating point. Empty arrays, tables and array
  // elements are included because they vanish if no text is written for them.
  const std::vector<std::string_view> docs = {
      "",
      "a = 1\nb = -2.5\nc = true\nd = 'text'",
      "whole = 1.0\nneg_zero = -0.0\nbig = 1e300\nsmall = 1.5e-7\nmax = 9007199254740993\n"
      "pi = 3.141592653589793\nninf = -inf\npinf = inf",
      "'' = 1\n'a.b' = 2\n'sp ace' = 3\n'é' = 4\n'q\"uote' = 5\n'tab\\tkey' = 6\nbare-key_1 = 7",
      "s = \"quote \\\" backslash \\\\ tab \\t newline \\n cr \\r esc \\u001b del \\u007f é 日本\"",
      "odt = 1979-05-27T07:32:00.999999-07:00\nutc = 1979-05-27T07:32:00Z\n"
      "ldt = 1979-05-27T07:32:00.5\nld = 1979-05-27\nlt = 07:32:00.000000001",
      "one = [1]\nmany = [1, 2, 3]\nempty = []\nnested = [[1, 2], ['a'], []]\n"
      "mixed = [1, 'a', 2.0, { x = 1 }]",
      "[a.b.c]\nx = 1\n[a.d]\n[e]\n",
      "[[fruit]]\nname = 'apple'\n[fruit.physical]\ncolor = 'red'\n[[fruit.variety]]\nname = 'red'\n"
      "[[fruit.variety]]\nname = 'green'\n[[fruit]]\n[[fruit]]\nname = 'banana'",
      "arr = [{ a = [{ b = 1 }] }, { c = {} }]",
      "x = { y = { z = [] } }\n'' = { '' = { '' = 1 } }",
  };
  for (auto doc : docs) {
    SCOPED_TRACE(std::string(doc));
    ParamTable original = parse(doc);
    auto text = toml_writer::document(original);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    auto back = params::parse_toml(*text, "back.toml");
    // Stops here on a parse failure, since the comparison below dereferences `back`.
    ASSERT_TRUE(back.has_value()) << back.error() << "\n" << *text;
    EXPECT_TRUE(original == *back) << *text;
  }
}

TEST(TomlWriterTest, PrettyLayout) {
  // Comparing text lets this test cover nan, which would fail an equality check after a round
  // trip.
  ParamTable t = parse(
      "z = 1.0\nn = nan\nv.w.position = [0.1, 0.15, 0.05]\nv.w.one = [2]\n"
      "[[u]]\nid = 'a'\n");
  auto text = toml_writer::document(t);
  ASSERT_TRUE(text.has_value());
  // Plain keys precede the sections. No [v] header appears because v holds nothing but the table
  // w, and only the array with more than one item is spread over lines.
  EXPECT_EQ(*text,
            "n = nan\n"
            "z = 1.0\n"
            "\n[[u]]\n"
            "id = \"a\"\n"
            "\n[v.w]\n"
            "one = [2]\n"
            "position = [\n    0.1,\n    0.15,\n    0.05,\n]\n");
}

TEST(TomlWriterTest, TextThatIsNotUtf8IsRefused) {
  ParamTable bad_value;
  // The byte 0xFF occurs nowhere in valid UTF-8.
  bad_value.emplace("k", std::string("\xff"));
  EXPECT_FALSE(toml_writer::document(bad_value).has_value());
  ParamTable bad_key;
  // 0xC3 opens a two-byte sequence whose second byte is absent here.
  bad_key.emplace(std::string("\xc3"), 1);
  EXPECT_FALSE(toml_writer::document(bad_key).has_value());
}

}  // namespace
}  // namespace kivo::sdk
