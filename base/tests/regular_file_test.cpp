#include "base/regular_file.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/support.hpp"
#include "base/text.hpp"

namespace kivo::base {
namespace {

TEST(RegularFile, ReadsRegularFilesAndRefusesTheRestAtOnce) {
  kivo::testing::TempDir dir;
  const auto file = dir.path() / "model.urdf";
  std::string content(200'000, 'x');
  content += "<robot/>";
  std::ofstream(file, std::ios::binary) << content;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "sub");

  EXPECT_EQ(read_regular_file(file).value(), content);
  EXPECT_TRUE(check_regular_file_readable(file).has_value());
  EXPECT_EQ(read_regular_file(dir.path() / "missing").error(), errno_text(ENOENT));
  for (const char* name : {"fifo", "sub"}) {
    EXPECT_EQ(read_regular_file(dir.path() / name).error(), kNotRegularFile) << name;
    EXPECT_EQ(check_regular_file_readable(dir.path() / name).error(), kNotRegularFile) << name;
  }
  EXPECT_EQ(check_regular_file_readable("/dev/zero").error(), kNotRegularFile);
}

}  // namespace
}  // namespace kivo::base
