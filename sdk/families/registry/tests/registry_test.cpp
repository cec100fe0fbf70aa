/*
 * Checks the registry against the tree's family list and against what the hub and the parameter
 * store return once the families are installed. The fixture installs them before each test, since
 * the hub and store lookups go through the sources set there. Most checks loop over the registered
 * families, while fixed tables pin row counts, names and schema ids, so a change to a family's
 * table may need a matching change here.
 */
#include "sdk/families/registry/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema/type_ids.hpp"
#include "sdk/params/param_store.hpp"
#include "sdk/params/rules.hpp"

namespace kivo::sdk::families {
namespace {

namespace id = core::schema::type_id;
using hub::find_descriptor;
using hub::is_virtual_param;
using hub::is_virtual_resource;
using hub::virtual_resources_for_kind;

constexpr std::uint8_t kGlove = kind_code(core::frame::DeviceKind::Glove);
constexpr std::uint8_t kHand2 = kind_code(core::frame::DeviceKind::Hand2);
constexpr std::uint8_t kExample = kind_code(core::frame::DeviceKind::Example);

class Registry : public ::testing::Test {
 protected:
  // Runs before every test, so each one also works when run alone; installing again is harmless.
  void SetUp() override { install_families(); }
};

/// The tree's family list (sdk/families/CMakeLists.txt), in its order.
std::vector<std::string_view> listed() {
  std::vector<std::string_view> out;
  // The list is one comma-separated string: "a,b" gives "a" and "b". The views point into that
  // string and copy nothing.
  for (const auto name : std::views::split(std::string_view(KIVO_FAMILY_LIST), ',')) {
    out.emplace_back(name.begin(), name.end());
  }
  return out;
}

// The registry is the family list, in its order: the order the Python
// module adds the families' classes and the executors' rows in too.
TEST_F(Registry, HoldsTheFamilyListInItsOrder) {
  std::vector<std::string_view> names;
  for (const Family* family : families()) names.push_back(family->name);
  EXPECT_EQ(names, listed());
}

TEST_F(Registry, OneFamilyPerKindAndTheHubServesItsRows) {
  std::set<core::frame::DeviceKind> kinds;
  for (const Family* family : families()) {
    // insert reports false for a kind already in the set, so two families of one kind fail here.
    // The lookup returns the first match, which would leave the second unreachable.
    EXPECT_TRUE(kinds.insert(family->kind).second) << family->name;
    EXPECT_EQ(find_family(family->kind), family);
    const auto served = virtual_resources_for_kind(kind_code(family->kind));
    // Compares addresses as well as sizes: the hub has to serve the family's own array, not an
    // equal copy.
    EXPECT_EQ(served.data(), family->virtual_resources.data()) << family->name;
    EXPECT_EQ(served.size(), family->virtual_resources.size()) << family->name;
  }
  // Written out by hand, so a new family has to be added here as well as to the family list.
  std::set<core::frame::DeviceKind> expected{
      core::frame::DeviceKind::Glove, core::frame::DeviceKind::Hand2,
      core::frame::DeviceKind::Hand, core::frame::DeviceKind::Example};
  // The test family, in a tree whose family list holds it (KIVO_TEST_FAMILY).
  const auto names = listed();
  if (std::ranges::find(names, std::string_view("test_family")) != names.end()) {
    expected.insert(core::frame::DeviceKind::TestFamily);
  }
  EXPECT_EQ(kinds, expected);
  struct Case {
    std::uint8_t kind;
    std::size_t rows;
  };
  // Two ways to have no rows: Hand is a registered family with an empty table, while kind 0 has no
  // family at all. Both give an empty span.
  for (const auto& c : {Case{kGlove, 24}, Case{kHand2, 2}, Case{kExample, 1}, Case{0, 0},
                        Case{kind_code(core::frame::DeviceKind::Hand), 0}, Case{255, 0}}) {
    EXPECT_EQ(virtual_resources(c.kind).size(), c.rows) << int(c.kind);
    EXPECT_EQ(virtual_resources_for_kind(c.kind).size(), c.rows) << int(c.kind);
  }
  EXPECT_EQ(find_family(std::uint8_t{0}), nullptr);
}

TEST_F(Registry, LookupIsExact) {
  struct Case {
    std::string_view name;
    bool found;
  };
  // A different case, a trailing slash and a bare prefix of a longer name each miss; nothing is
  // normalised before the comparison.
  for (const auto& c : {Case{"imu_data/palm", true}, Case{"IMU_DATA/PALM", false},
                        Case{"imu_data/palm/", false}, Case{"imu_data", false},
                        Case{"calibration.hand_model_path", true}, Case{"tf", true}}) {
    EXPECT_EQ(is_virtual_resource(kGlove, c.name), c.found) << c.name;
    EXPECT_EQ(find_virtual_resource(kGlove, c.name) != nullptr, c.found) << c.name;
  }
  // The name exists in the glove's table only as far as these kinds are concerned: a lookup never
  // falls back to another kind's rows.
  EXPECT_FALSE(is_virtual_resource(kHand2, "tf"));
  EXPECT_FALSE(is_virtual_resource(kind_code(core::frame::DeviceKind::Hand), "tf"));
  EXPECT_EQ(find_virtual_resource(kHand2, "tf"), nullptr);
}

TEST_F(Registry, RowsTheirTypesFlagsAndHandlers) {
  // Names are gathered over all families, so a newly flagged row in any table shows up in the
  // comparisons below.
  std::set<std::string> global, internal;
  for (const Family* family : families()) {
    for (const auto& row : family->virtual_resources) {
      if (row.global) global.emplace(row.name);
      if (row.internal) internal.emplace(row.name);
      // Rows hold [GET, SET], [SUB] or [ACTION]; only stream rows have a
      // handler slot, and once installed every slot has its factory.
      const bool stream = hub::supports_sub(row.methods);
      // Comparing the two booleans catches both mistakes: a stream without a slot, and a slot on a
      // row that is no stream.
      EXPECT_EQ(row.handler != nullptr, stream) << row.name;
      EXPECT_EQ(row.factory() != nullptr, stream) << row.name;
    }
  }
  EXPECT_EQ(global, (std::set<std::string>{"tf", "tf_static"}));
  EXPECT_EQ(internal, (std::set<std::string>{"upgrade", "tactile_zones_cache"}));

  struct Case {
    std::uint8_t kind;
    std::string_view name;
    std::uint16_t schema_id;
  };
  for (const auto& c : {Case{kGlove, "calibration.hand_model_path", id::kString},
                        Case{kGlove, "calibration.tip_offsets", id::kVecF64},
                        Case{kGlove, "algorithms.tactile_binary.sensitivity", id::kF64},
                        Case{kGlove, "algorithms.emf_poses.rate_divider", id::kI64},
                        Case{kGlove, "emf_poses", id::kEmfPoseArray},
                        Case{kGlove, "imu_data/pinky", id::kImuData},
                        Case{kGlove, "tf_static", id::kFrameTransforms},
                        Case{kGlove, "tactile_zones_cache", id::kTactileZones},
                        Case{kGlove, "tactile_residual", id::kTactileResidual},
                        Case{kGlove, "upgrade", id::kInvalid},
                        Case{kHand2, "joint_states", id::kJointStateFrame},
                        Case{kHand2, "joint_diagnostics", id::kJointDiagnosticsFrame},
                        Case{kExample, "example", id::kExampleOutput}}) {
    const auto* row = find_descriptor(c.kind, c.name);
    // Stops the test on a missing row, before the schema id is read through the pointer.
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->schema_id, c.schema_id) << c.name;
  }

  EXPECT_TRUE(is_virtual_param(kGlove, "calibration.hand_model_path"));
  EXPECT_FALSE(is_virtual_param(kGlove, "emf_poses"));
  EXPECT_FALSE(is_virtual_param(kGlove, "upgrade"));
  const auto* angles = find_descriptor(kGlove, "hand_joint_angles");
  // Copied into a vector because spans have no equality operator; the order of the inputs counts
  // in the comparison.
  EXPECT_EQ(std::vector<std::string_view>(angles->dependencies.begin(), angles->dependencies.end()),
            (std::vector<std::string_view>{"emf_poses", "hand_side"}));
  // The graph test expects hand_skeleton and tip_poses on this row's task, which holds only while
  // this row has one of its own.
  EXPECT_EQ(angles->run, hub::HandlerRun::OwnTask);
}

// A family's parameter rows and the parameters its store accepts are one
// list, which the store finds through the registry: every parameter row is
// accepted, no other row is, and a kind without rules accepts any path.
TEST_F(Registry, TheStoreAcceptsExactlyEachFamilysParameterRows) {
  // Without this, a glove that lost its rules would take the branch for families without rules
  // below and could pass unnoticed.
  ASSERT_NE(find_family(core::frame::DeviceKind::Glove)->param_rules, nullptr);
  for (const Family* family : families()) {
    const std::uint8_t kind = kind_code(family->kind);
    EXPECT_EQ(params::rules_for_kind(kind), family->param_rules) << family->name;
    if (family->param_rules == nullptr) {
      EXPECT_TRUE(SdkParamStore::check_param_defined(kind, "any.path")) << family->name;
      // The checks below read through param_rules, which is null here.
      continue;
    }
    // Pairs of name and schema id, compared in order: the parameter rows must follow the order of
    // the known list, as rows::params_then lays them out.
    std::vector<std::pair<std::string_view, std::uint16_t>> rows, known;
    for (const auto& row : family->virtual_resources) {
      // Checked both ways: a parameter row must be accepted, and a stream or action row must be
      // refused even though its name is in the table.
      EXPECT_EQ(SdkParamStore::check_param_defined(kind, row.name).has_value(),
                is_virtual_param(kind, row.name))
          << row.name;
      if (is_virtual_param(kind, row.name)) rows.emplace_back(row.name, row.schema_id);
    }
    for (const auto& param : family->param_rules->known) {
      known.emplace_back(param.name, param.schema_type_id);
    }
    EXPECT_EQ(rows, known) << family->name;
  }
  // A kind without a family gives null rules too, the same answer as a family that has none.
  EXPECT_EQ(params::rules_for_kind(0), nullptr);
}

}  // namespace
}  // namespace kivo::sdk::families
