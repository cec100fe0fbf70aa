#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/testing/support.hpp"

namespace kivo::recording::testing {

/// Runs the independent MCAP reader (tools/mcap-check) on `path`.
/// `unfinished`: read it as a streaming reader reads a file whose writer
/// died (no footer needed; "complete" tells whether it found one).
inline nlohmann::json check_mcap(const std::filesystem::path& path, bool with_data = false,
                                 bool unfinished = false) {
  std::string cmd = "node " KIVO_MCAP_CHECK " '" + path.string() + "'" +
                    (with_data ? " --data" : "") + (unfinished ? " --unfinished" : "") + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return nlohmann::json::object();
  std::string out;
  char buf[65536];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << out;
  if (rc != 0) return nlohmann::json::object();
  return nlohmann::json::parse(out);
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
