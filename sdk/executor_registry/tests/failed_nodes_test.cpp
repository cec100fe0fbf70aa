#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/executor_registry/executors/upgrade/failed_nodes.hpp"

namespace kivo::sdk::executor_registry::executors::upgrade {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FailedSlaveNodes, Payloads) {
  const Bytes header{0xAA, 0xBB, 0xCC, 0xDD};
  auto with = [&](std::initializer_list<Bytes> parts) {
    Bytes out = header;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"three bytes", {0x01, 0x02, 0x03}, std::nullopt},
      {"header only", header, std::nullopt},
      {"one failed of two", with({{0x01, 0x03, 0xF0, 0x00, 0x0C, 0x00}, {0x02, 0x01, 0x00, 0x00, 0x05, 0x00}}),
       "B1N3 (code=0x000C)"},
      {"two failed and a partial entry",
       with({{0x01, 0x03, 0xF0, 0x00, 0x0C, 0x00}, {0x02, 0x01, 0xF0, 0x00, 0x05, 0x00}, {0xF0, 0xF0, 0xF0}}),
       "B1N3 (code=0x000C), B2N1 (code=0x0005)"},
      {"byte 3 ignored, code little-endian", with({{0x0A, 0x00, 0xF0, 0xFF, 0xCD, 0xAB}}),
       "B10N0 (code=0xABCD)"},
      {"code 0x00FF", with({{0xFF, 0xFF, 0xF0, 0x00, 0xFF, 0x00}}), "B255N255 (code=0x00FF)"},
      {"none failed", with({{0x01, 0x01, 0xF1, 0x00, 0x01, 0x00}}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failed_slave_nodes(c.payload), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kivo::sdk::executor_registry::executors::upgrade
