/*
 * Checks two ways of reading a file against real files in a temporary directory. The whole-file
 * reader accepts only regular files up to an optional size limit and reports a typed error. The
 * chunk reader hands pieces to a callback, which decides whether to go on, and reports a plain
 * errno value.
 */
#include "base/regular_file.hpp"

#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>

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
  // The distinct tail makes a read that loses the end of the file fail the comparison.
  content += "<robot/>";
  std::ofstream(file, std::ios::binary) << content;
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain blocking open would hang the test.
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
  // This device never reaches an end, so it must be refused by its type, not by reading it.
  EXPECT_EQ(check_regular_file_readable("/dev/zero").error().kind, Kind::NotRegular);
  // The limit is inclusive: the content is 200008 bytes, so 200007 is refused, while 200008 is
  // accepted below.
  auto large = read_regular_file(file, content.size() - 1);
  EXPECT_EQ(large.error().kind, Kind::TooLarge);
  EXPECT_EQ(large.error().message(), fmt::format("larger than {} bytes", content.size() - 1));
  EXPECT_EQ(large.error().size, content.size());
  EXPECT_EQ(read_regular_file(file, content.size()).value(), content);
}

TEST(RegularFile, ChunkReaderReadsWhateverOpens) {
  kivo::testing::TempDir dir;
  const auto file = dir.path() / "data.bin";
  std::string content(200'000, '\0');
  // The byte pattern repeats only every 256 positions, so most lost or swapped pieces would show
  // up in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(file, std::ios::binary) << content;

  std::string whole;
  int chunks = 0;
  ASSERT_TRUE(read_file_chunks(file, [&](std::string_view chunk) {
    whole.append(chunk);
    ++chunks;
    return true;
  }));
  EXPECT_EQ(whole, content);
  EXPECT_GT(chunks, 1);

  std::string first;
  // Returning false ends the reading early but still counts as success, and the bytes seen so far
  // must be an exact prefix.
  ASSERT_TRUE(read_file_chunks(file, [&](std::string_view chunk) {
    first.append(chunk);
    return false;
  }));
  EXPECT_FALSE(first.empty());
  EXPECT_LT(first.size(), content.size());
  EXPECT_EQ(first, content.substr(0, first.size()));

  // Unlike read_regular_file, a directory opens and fails on reading.
  auto keep = [](std::string_view) { return true; };
  EXPECT_EQ(read_file_chunks(dir.path(), keep).error(), EISDIR);
  EXPECT_EQ(read_file_chunks(dir.path() / "missing", keep).error(), ENOENT);
}

}  // namespace
}  // namespace kivo::base
