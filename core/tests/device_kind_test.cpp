#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "core/frame/device_kind.hpp"

namespace kivo::core::frame {
namespace {

// The simulator is standard-library Python and cannot read the table, so it
// keeps a copy (`KINDS` in its fixture module); a kind added to one and not
// the other would make a simulated device report a type the SDK misreads.
TEST(DeviceKinds, SimulatorCopyMatchesTheTable) {
  std::ifstream in(KIVO_SIM_FIXTURE);
  ASSERT_TRUE(in) << KIVO_SIM_FIXTURE;
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::smatch line;
  ASSERT_TRUE(std::regex_search(source, line, std::regex(R"(\nKINDS = \{([^}]*)\})")));
  std::map<std::string, int> sim;
  const std::string body = line[1].str();
  const std::regex pair(R"re("([a-z0-9_]+)":\s*(\d+))re");
  for (std::sregex_iterator it(body.begin(), body.end(), pair), end; it != end; ++it) {
    sim[(*it)[1].str()] = std::stoi((*it)[2].str());
  }
  std::map<std::string, int> table;
  for (const auto& row : kDeviceKinds) {
    if (!row.sim_name.empty()) table[std::string(row.sim_name)] = kind_code(row.kind);
  }
  EXPECT_EQ(sim, table);
}

}  // namespace
}  // namespace kivo::core::frame
