#include "base/regular_file.hpp"

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
  using Kind = FileReadError::Kind;
  auto missing = read_regular_file(dir.path() / "missing");
  EXPECT_EQ(missing.error().kind, Kind::Os);
  EXPECT_EQ(missing.error().message(), errno_text(ENOENT));
  for (const char* name : {"fifo", "sub"}) {
    EXPECT_EQ(read_regular_file(dir.path() / name).error().kind, Kind::NotRegular) << name;
    EXPECT_EQ(check_regular_file_readable(dir.path() / name).error().message(), kNotRegularFile)
        << name;
  }
  EXPECT_EQ(check_regular_file_readable("/dev/zero").error().kind, Kind::NotRegular);
  auto large = read_regular_file(file, content.size() - 1);
  EXPECT_EQ(large.error().kind, Kind::TooLarge);
  EXPECT_EQ(large.error().message(), fmt::format("larger than {} bytes", content.size() - 1));
  EXPECT_EQ(read_regular_file(file, content.size()).value(), content);
}

}  // namespace
}  // namespace kivo::base
