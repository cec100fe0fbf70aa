#include "sdk/families/registry/graph.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/device/capability.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/families/rows.hpp"

namespace kivo::sdk::families::graph {
namespace {

using hub::HandlerRun;
using hub::VirtualResourceDescriptor;
namespace access = client::access;

std::string described(const std::vector<Finding>& findings) {
  std::string out;
  for (const auto& f : findings) out += describe(f) + "\n";
  return out;
}

// Every family's table, as the registry holds it: each input is a device
// resource of the family or another row, no row depends on itself, each
// stream row names where it runs and has its handler slot, and no costly
// stage runs on a device's receiving thread.
TEST(FamilyGraphs, EveryFamilysTableIsSound) {
  install_families();
  for (const Family* family : families()) {
    SCOPED_TRACE(family->name);
    const auto findings = check(*family);
    EXPECT_TRUE(findings.empty()) << described(findings);
  }
}

// The glove's stages and the threads its table puts them on: the IK solve
// and the contact network on tasks of their own, what follows them on
// those tasks, the rest on the glove's receiving thread.
TEST(FamilyGraphs, TheGlovesStagesRunWhereItsTableSays) {
  const Family* glove = find_family(core::frame::DeviceKind::Glove);
  ASSERT_NE(glove, nullptr);
  const std::string device(kReceivingThread);
  struct Case {
    std::string_view row;
    std::vector<std::string> where;
  };
  const Case cases[] = {
      {"emf_poses", {device}},
      {"imu_data/pinky", {device}},
      {"tf", {device}},
      {"hand_joint_angles", {"hand_joint_angles"}},
      {"hand_skeleton", {"hand_joint_angles"}},
      {"tip_poses", {"hand_joint_angles"}},
      // Fed by the skeleton and by the zones the glove streams.
      {"tactile_point_cloud", {"hand_joint_angles", device}},
      {"tactile_residual", {"tactile_residual"}},
      {"tactile_binary", {"tactile_residual"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runs_on(glove->virtual_resources, glove->row_inputs, c.row), c.where) << c.row;
  }
}

// The device resources a family's rows read are what the simulated device
// of the family offers (the simulators behave as the devices do): path,
// record and access alike. A family's simulated device is the fixture in its
// own folder, else the simulator's fixture of its name.
TEST(FamilyGraphs, TheRowInputsAreWhatTheSimulatedDevicesOffer) {
  const std::pair<std::string_view, std::uint8_t> words[] = {
      {"get", access::kGet}, {"set", access::kSet}, {"sub", access::kSubscribe},
      {"pub", access::kPublish}};
  for (const Family* family : families()) {
    if (family->row_inputs.empty()) continue;
    const std::string name(family->name);
    std::string fixture = std::string(KIVO_FAMILY_FOLDERS) + "/" + name + "/tests/data/" + name +
                          "_device.json";
    if (!std::filesystem::exists(fixture)) {
      fixture = std::string(KIVO_SIM_FIXTURES) + "/" + name + ".json";
    }
    SCOPED_TRACE(fixture);
    std::ifstream in(fixture);
    const auto doc = nlohmann::json::parse(in);
    // Every resource of every node, by its full path.
    struct Offered {
      std::string path;
      std::uint16_t schema_type_id = 0;
      std::uint8_t access = 0;
    };
    std::vector<Offered> offered;
    for (const auto& node : doc.at("nodes")) {
      for (const auto& type : doc.at("node_types")) {
        if (type.at("type_id") != node.at("type_id")) continue;
        for (const auto& r : type.at("resources")) {
          const std::string n = node.at("path"), p = r.value("path", "");
          Offered o{n.empty() ? p : p.empty() ? n : n + "/" + p,
                    r.value("schema_id", std::uint16_t{0}), 0};
          std::stringstream access_words(r.value("access", "get"));
          for (std::string word; std::getline(access_words, word, ',');) {
            for (const auto& [known, bit] : words) {
              if (word == known) o.access |= bit;
            }
          }
          offered.push_back(std::move(o));
        }
      }
    }
    for (const auto& want : family->row_inputs) {
      const auto got = std::ranges::find(offered, want.path, &Offered::path);
      ASSERT_NE(got, offered.end()) << want.path;
      EXPECT_EQ(got->schema_type_id, want.schema_type_id) << want.path;
      EXPECT_EQ(got->access, want.access) << want.path;
    }
  }
}

// The checker against tables with one planted fault each. A row that
// names no run mode is refused twice: `rows::stream` has no default for
// it (leaving it out does not compile), and a row built by hand without
// it is refused here.
hub::HandlerSlot slot;
constexpr std::array<hub::ResourceMethod, 1> kSub{hub::ResourceMethod::Sub};
constexpr std::array<std::string_view, 1> kRaw{"raw"};
constexpr std::array<std::string_view, 1> kNowhere{"nowhere"};
constexpr std::array<std::string_view, 1> kFromA{"a"};
constexpr std::array<std::string_view, 1> kFromB{"b"};
constexpr std::array<std::string_view, 2> kRawAndSide{"raw", "side"};
constexpr std::array<DeviceResourceRow, 2> kDevice{{
    {"raw", 0, access::kSubscribe},
    {"side", 0, access::kGet},
}};

constexpr VirtualResourceDescriptor row(std::string_view name,
                                        std::span<const std::string_view> deps, HandlerRun run) {
  return rows::stream<std::uint32_t>(name, deps, &slot, run);
}

TEST(FamilyGraphs, TheCheckFindsEachPlantedFault) {
  constexpr auto kInline = HandlerRun::Inline;
  constexpr auto kOwn = HandlerRun::OwnTask;
  struct Case {
    const char* name;
    std::vector<VirtualResourceDescriptor> rows;
    std::vector<Finding> findings;
  };
  const Case cases[] = {
      {"sound: a stage on the receiving thread, a costly one behind it on its own task",
       {row("a", kRawAndSide, kInline), rows::costly(row("b", kFromA, kOwn))},
       {}},
      {"sound: a costly stage inline behind one with a task of its own",
       {row("a", kRaw, kOwn), rows::costly(row("b", kFromA, kInline))},
       {}},
      {"an input that is nowhere",
       {row("a", kRaw, kInline), row("b", kNowhere, kInline)},
       {{Fault::MissingInput, "b", "nowhere"}}},
      {"a cycle of two rows",
       {row("a", kFromB, kInline), row("b", kFromA, kInline)},
       {{Fault::Cycle, "a", "b"}, {Fault::Cycle, "b", "a"}}},
      {"a row on itself", {row("a", kFromA, kOwn)}, {{Fault::Cycle, "a", "a"}}},
      {"a stream row built without its run mode",
       {VirtualResourceDescriptor{"a", kRaw, kSub, &slot, 0x0003}},
       {{Fault::UnnamedRun, "a", ""}}},
      {"a stream row without a handler slot",
       {VirtualResourceDescriptor{"a", kRaw, kSub, nullptr, 0x0003, false, false, kInline}},
       {{Fault::NoHandlerSlot, "a", ""}}},
      {"a costly stage inline on a device stream",
       {rows::costly(row("a", kRawAndSide, kInline))},
       {{Fault::CostlyOnReceivingThread, "a", "raw"}}},
      {"a costly stage inline behind a stage on the receiving thread",
       {row("a", kRaw, kInline), rows::costly(row("b", kFromA, kInline))},
       {{Fault::CostlyOnReceivingThread, "b", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto findings = check(c.rows, kDevice);
    EXPECT_EQ(findings, c.findings) << described(findings);
  }
}

}  // namespace
}  // namespace kivo::sdk::families::graph
