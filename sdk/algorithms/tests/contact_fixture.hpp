#pragma once

// Test support: contact model files written by contact_fixtures.py (NumPy
// for the archive, the standard library for the weights).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace kivo::sdk::algorithms::testing {

/// Writes contact.npz and contact.safetensors into `dir` (same modification
/// time); `args` as the script takes them, e.g. {"--field", "z_threshold=f8"}.
inline void write_contact_model(const std::filesystem::path& dir,
                                const std::vector<std::string>& args = {}) {
  std::string command =
      std::string("/usr/bin/python3 '") + KIVO_CONTACT_FIXTURES + "' '" + dir.string() + "'";
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[1024];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
}

}  // namespace kivo::sdk::algorithms::testing
