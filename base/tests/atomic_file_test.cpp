#include "base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/support.hpp"

namespace kivo::base {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFile, ReplaceOrKeepTheTarget) {
  struct Case {
    const char* name;
    bool target_before;
    bool replace;
    bool ok;
    const char* content_after;
  };
  const Case cases[] = {
      {"new target", false, true, true, "new"},
      {"replaces", true, true, true, "new"},
      {"new target, no replace", false, false, true, "new"},
      {"keeps an existing target", true, false, false, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::testing::TempDir dir;
    auto target = dir.path() / "file";
    if (c.target_before) std::ofstream(target) << "old";
    auto r = write_file_atomic(target, "new", {.temp_name = {}, .replace_existing = c.replace});
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(r.error().target_exists());
      EXPECT_EQ(r.error().os_error, EEXIST);
    }
    EXPECT_EQ(read_all(target), c.content_after);
    // No temporary file stays behind either way.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
  }
}

TEST(AtomicFile, FailedCreateLeavesNothing) {
  kivo::testing::TempDir dir;
  auto r = write_file_atomic(dir.path() / "missing" / "file", "x", {.temp_name = {}, .replace_existing = false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, AtomicWriteError::Step::Create);
  EXPECT_EQ(r.error().os_error, ENOENT);
  EXPECT_FALSE(r.error().target_exists());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace kivo::base
