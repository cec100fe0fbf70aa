#pragma once

// Shared test support: one helper for each need, used by every layer's tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/testing/eventually.hpp"

namespace kivo::testing {

/// Bytes as lowercase hex digits, no separators: {0xAC, 0x02} -> "ac02".
inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

/// Bytes from hex digit pairs in either case; spaces between pairs are
/// skipped: "AC 02" and "ac02" -> {0xAC, 0x02}.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
  const auto digit = [](char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
    i += 2;
  }
  return out;
}

/// Writes `bytes` as the whole file at `path`, creating its parent directories.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

/// The whole file at `path`; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// A fresh directory under the system's temporary folder, removed with everything in it
/// when this object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kivo-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// Empty when the directory could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Sets (or, given nothing, unsets) one environment variable for its lifetime and restores
/// the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// Points HOME at a fresh temporary directory for its lifetime and restores the old value
/// afterwards, so nothing is written outside it.
class TempHome {
 public:
  TempHome() : dir_("kivo-home") {
    // Without its own directory (a full disk) a test would write to the real HOME.
    if (dir_.path().empty()) {
      std::fputs("TempHome: cannot make a temporary HOME; stopping before a test writes\n"
                 "to the real one\n",
                 stderr);
      std::abort();
    }
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path sdk_root() const { return dir_.path() / ".kivo" / "sdk"; }

 private:
  TempDir dir_;
  std::optional<std::string> old_home_;
};

/// A gtest fixture running each test in its own temporary HOME.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_guard_.emplace();
    ASSERT_FALSE(home_guard_->path().empty());
    home_ = home_guard_->path();
  }
  void TearDown() override { home_guard_.reset(); }

  std::filesystem::path sdk_root() const { return home_ / ".kivo" / "sdk"; }

  std::filesystem::path home_;

 private:
  std::optional<TempHome> home_guard_;
};

}  // namespace kivo::testing
