#include <gtest/gtest.h>

#include "client/resource_path.hpp"

namespace kivo::client {
namespace {

TEST(StripLeadingSlash, OneSlashOnly) {
  struct Case {
    const char* path;
    const char* stripped;
  };
  const Case cases[] = {
      {"", ""}, {"/", ""}, {"//x", "/x"}, {"x/", "x/"}, {"/x/y", "x/y"}, {"x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_leading_slash(c.path), c.stripped) << "'" << c.path << "'";
  }
}

TEST(PathUnderPrefix, WholeSegmentsOnly) {
  struct Case {
    const char* path;
    const char* prefix;
    bool under;
  };
  const Case cases[] = {
      {"joint/states", "joint", true},      {"joint/states", "joint/states", true},
      {"joint/states", "join", false},      {"joint", "joint/states", false},
      {"", "", true},                       {"/a", "", true},
      {"a", "", false},                     {"jointx/states", "joint", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_under_prefix(c.path, c.prefix), c.under) << c.path << " | " << c.prefix;
  }
}

}  // namespace
}  // namespace kivo::client
