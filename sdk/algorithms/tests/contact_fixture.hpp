#pragma once

// Test support: contact model files written by contact_fixtures.py (NumPy
// for the archive, the standard library for the weights).

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/line_child.hpp"

namespace kivo::sdk::algorithms::testing {

/// Writes contact.npz and contact.safetensors into `dir` (same modification
/// time); `args` as the script takes them, e.g. {"--field", "z_threshold=f8"}.
/// One script process serves the whole test program: starting Python and
/// NumPy costs more than writing the files.
inline void write_contact_model(const std::filesystem::path& dir,
                                const std::vector<std::string>& args = {}) {
  static kivo::testing::LineChild writer({"/usr/bin/python3", KIVO_CONTACT_FIXTURES, "--serve"});
  nlohmann::json request = nlohmann::json::array({std::filesystem::absolute(dir).string()});
  for (const auto& a : args) request.push_back(a);
  const auto answer = writer.ask(request.dump());
  ASSERT_TRUE(answer) << KIVO_CONTACT_FIXTURES << " gave no answer";
  ASSERT_EQ(nlohmann::json::parse(*answer), "ok") << request.dump();
}

}  // namespace kivo::sdk::algorithms::testing
