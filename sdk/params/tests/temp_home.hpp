#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kivo::sdk::testing {

/// Points HOME at a fresh temporary directory for one test and removes it
/// afterwards, so nothing is written outside it.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  std::filesystem::path sdk_root() const { return home_ / ".kivo" / "sdk"; }

  std::filesystem::path home_;

 private:
  std::optional<std::string> old_home_;
};

}  // namespace kivo::sdk::testing
