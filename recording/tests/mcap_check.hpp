#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace kivo::recording::testing {

/// Runs the independent MCAP reader (tools/mcap-check) on `path`.
inline nlohmann::json check_mcap(const std::filesystem::path& path, bool with_data = false) {
  std::string cmd = "node " KIVO_MCAP_CHECK " '" + path.string() + "'" +
                    (with_data ? " --data" : "") + " 2>&1";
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

/// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo_rec_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

}  // namespace kivo::recording::testing
