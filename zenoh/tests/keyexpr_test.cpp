/*
 * Pins down which key expressions are accepted and how two of them relate, using tables of literal
 * rows. One test feeds single strings to the validity check, one compares pairs for overlap and
 * containment, and the last compares expressions with themselves. The pair rows expect neither `*`
 * nor `**` to match a chunk that starts with `@`. A trace names the failing row.
 */
#include <gtest/gtest.h>

#include "zenoh/keyexpr.hpp"

namespace kz {
namespace {

TEST(ZenohKeyExpr, CanonicalCheck) {
  struct Case {
    const char* ke;
    bool ok;
  };
  const Case cases[] = {
      {"kivo/left_hand/@alive", true},
      {"kivo/*/@alive", true},
      {"kivo/**", true},
      {"a/c$*/b", true},
      {"a/$*c$*/b", true},
      {"*/**", true},
      {"", false},
      {"a//b", false},
      {"/a", false},
      {"a/", false},
      {"a/**/**", false},
      {"a/**/*", false},
      {"a/b#c", false},
      {"a/b?c", false},
      {"a/$b", false},
      {"a/b$", false},
      {"a/$*", false},
      {"a/x$*$*", false},
      {"a/b*", false},
      {"a/***", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ke);
    auto r = check_keyexpr(c.ke);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::BadKeyExpr);
    }
  }
}

TEST(ZenohKeyExpr, IntersectsAndIncludes) {
  struct Case {
    const char* a;
    const char* b;
    bool intersects;
    bool a_includes_b;
  };
  const Case cases[] = {
      {"kivo/*/@alive", "kivo/x/@alive", true, true},
      {"kivo/**", "kivo/a/@alive", false, false},
      {"kivo/**", "kivo/a/b", true, true},
      {"kivo/**", "kivo", true, true},
      {"a/*/b", "a/c/b", true, true},
      {"a/*/b", "*/a/b", true, false},
      {"a/*/b", "a/*/c", false, false},
      {"a/*/b", "a/hi/there/b", false, false},
      {"a/**/b", "a/b", true, true},
      {"a/**/b", "a/*/**/b", true, true},
      {"a/**/b", "a/**/c/**/b", true, true},
      {"a/**/b", "a/**/b/c", false, false},
      {"a/c$*/b", "a/cool/b", true, true},
      {"a/c$*/b", "a/*/b", true, false},
      {"a/c$*/b", "a/$*c/b", true, false},
      {"a/c$*/b", "a/uncool/b", false, false},
      {"a/*/b", "a/c$*/b", true, true},
      {"my-api/@v1/**", "my-api/@v2/**", false, false},
      {"my-api/*/**", "my-api/@v1/**", false, false},
      {"my-api/@$*/**", "my-api/@v1/x", false, false},
      {"my-api/@v1/**", "my-api/@v1/x", true, true},
      {"**", "@a", false, false},
      {"*", "@a", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    ASSERT_TRUE(check_keyexpr(c.a).has_value());
    ASSERT_TRUE(check_keyexpr(c.b).has_value());
    EXPECT_EQ(keyexpr_intersects(c.a, c.b), c.intersects);
    // Overlap must not depend on argument order. Inclusion does, so it is tested only for a over
    // b.
    EXPECT_EQ(keyexpr_intersects(c.b, c.a), c.intersects);
    EXPECT_EQ(keyexpr_includes(c.a, c.b), c.a_includes_b);
  }
}

TEST(ZenohKeyExpr, EveryKeyExprIncludesAndIntersectsItself) {
  // Two entries hold `@` chunks, which wildcards skip but which must still match themselves.
  for (const char* ke : {"kivo/x/@alive", "a/**/b", "a/c$*/b", "**", "@a/*"}) {
    SCOPED_TRACE(ke);
    EXPECT_TRUE(keyexpr_includes(ke, ke));
    EXPECT_TRUE(keyexpr_intersects(ke, ke));
  }
}

}  // namespace
}  // namespace kz
