#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/testing/line_child.hpp"
#include "base/testing/support.hpp"

namespace kivo::recording::testing {

/// The independent MCAP reader (tools/mcap-check): one node process for the
/// whole test program, started by the first check, as a test often reads
/// several files and starting node costs more than reading most of them.
inline kivo::testing::LineChild& mcap_reader() {
  static kivo::testing::LineChild reader({"node", KIVO_MCAP_CHECK, "--serve"});
  return reader;
}

/// What the independent MCAP reader finds in the file at `path`.
/// `unfinished`: read it as a streaming reader reads a file whose writer
/// died (no footer needed; "complete" tells whether it found one).
inline nlohmann::json check_mcap(const std::filesystem::path& path, bool with_data = false,
                                 bool unfinished = false) {
  const nlohmann::json request{{"file", std::filesystem::absolute(path).string()},
                                {"data", with_data},
                                {"unfinished", unfinished}};
  const auto answer = mcap_reader().ask(request.dump());
  EXPECT_TRUE(answer) << "the MCAP reader (node " << KIVO_MCAP_CHECK << ") gave no answer";
  if (!answer) return nlohmann::json::object();
  auto out = nlohmann::json::parse(*answer);
  if (out.contains("error")) {
    ADD_FAILURE() << path << ": " << out["error"].get<std::string>();
    return nlohmann::json::object();
  }
  return out;
}

/// Whether the file at `p` ends with the MCAP magic: its writer has finished it.
inline bool finished(const std::filesystem::path& p) {
  static constexpr char kMagic[] = "\x89MCAP0\r\n";
  std::ifstream in(p, std::ios::binary);
  in.seekg(0, std::ios::end);
  if (!in || in.tellg() < 16) return false;
  in.seekg(-8, std::ios::end);
  char tail[8] = {};
  in.read(tail, 8);
  return std::equal(tail, tail + 8, kMagic);
}

/// Makes every later write of this process to the open file at `path` fail
/// with "No space left on device", as a disk that just filled up does: the
/// descriptor is pointed at /dev/full in place.
inline void fill_disk_under(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const auto target = fs::weakly_canonical(path);
  int found = -1;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto link = fs::read_symlink(entry.path(), ec);
    if (!ec && link == target) found = std::stoi(entry.path().filename().string());
  }
  ASSERT_GE(found, 0) << "no open descriptor of " << target;
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::dup3(full, found, O_CLOEXEC), found);
  ::close(full);
}

/// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  kivo::testing::TempDir tmp_{"kivo_rec"};
  std::filesystem::path dir_ = tmp_.path();
};

}  // namespace kivo::recording::testing
