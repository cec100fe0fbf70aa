#include "sdk/hub/descriptors.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kivo::sdk::hub {
namespace {

using M = ResourceMethod;

TEST(DescriptorTables, KindsAndRowCounts) {
  struct Case {
    std::uint8_t kind;
    std::size_t rows;
  };
  for (const auto& c : {Case{1, 24}, Case{2, 2}, Case{254, 1}, Case{0, 0}, Case{3, 0},
                        Case{255, 0}}) {
    EXPECT_EQ(virtual_resources_for_kind(c.kind).size(), c.rows) << int(c.kind);
  }
}

TEST(DescriptorTables, LookupIsExact) {
  struct Case {
    std::string_view name;
    bool found;
  };
  for (const auto& c : {Case{"imu_data/palm", true}, Case{"IMU_DATA/PALM", false},
                        Case{"imu_data/palm/", false}, Case{"imu_data", false},
                        Case{"calibration.hand_model_path", true}, Case{"tf", true}}) {
    EXPECT_EQ(is_virtual_resource(kKindGlove, c.name), c.found) << c.name;
  }
  EXPECT_FALSE(is_virtual_resource(kKindHand2, "tf"));
  EXPECT_FALSE(is_virtual_resource(3, "tf"));
}

TEST(DescriptorTables, FlagsAndRowKinds) {
  std::set<std::string> global, internal;
  for (std::uint8_t kind : {kKindGlove, kKindHand2, kKindExample}) {
    for (const auto& row : virtual_resources_for_kind(kind)) {
      if (row.global) global.emplace(row.name);
      if (row.internal) internal.emplace(row.name);
      // Rows hold [GET, SET], [SUB] or [ACTION]; only stream rows have a handler slot.
      const bool stream = supports_sub(row.methods);
      EXPECT_EQ(row.handler != nullptr, stream) << row.name;
      EXPECT_EQ(row.extra.has_value(), row.name == "tf_static") << row.name;
    }
  }
  EXPECT_EQ(global, (std::set<std::string>{"tf", "tf_static"}));
  EXPECT_EQ(internal, (std::set<std::string>{"upgrade", "tactile_zones_cache"}));
  EXPECT_EQ(find_descriptor(kKindGlove, "tf_static")->extra, 1000U);

  const auto* path = find_descriptor(kKindGlove, "calibration.hand_model_path");
  EXPECT_TRUE(is_virtual_param(kKindGlove, path->name));
  EXPECT_FALSE(supports_sub(path->methods));
  EXPECT_EQ(path->schema_id, 0x000C);
  EXPECT_FALSE(is_virtual_param(kKindGlove, "emf_poses"));
  EXPECT_FALSE(is_virtual_param(kKindGlove, "upgrade"));

  const auto* angles = find_descriptor(kKindGlove, "hand_joint_angles");
  EXPECT_EQ(std::vector<std::string_view>(angles->dependencies.begin(), angles->dependencies.end()),
            (std::vector<std::string_view>{"emf_poses", "hand_side"}));
  const auto* example = find_descriptor(kKindExample, "example");
  EXPECT_EQ(example->schema_id, 0x9001);
  EXPECT_NE(example->factory(), nullptr);
  EXPECT_EQ(find_descriptor(kKindHand2, "joint_states")->factory(), nullptr);
}

TEST(DescriptorTables, SupportsMethod) {
  const std::vector<M> param{M::Get, M::Set}, sub{M::Sub}, none{}, dup{M::Pub, M::Pub};
  EXPECT_FALSE(supports_method(param, M::Sub));
  EXPECT_TRUE(supports_method(sub, M::Sub));
  EXPECT_TRUE(supports_get(param));
  EXPECT_TRUE(supports_pub(dup));
  for (auto m : {M::Get, M::Set, M::Sub, M::Pub, M::Action}) EXPECT_FALSE(supports_method(none, m));
}

SdkResult<std::unique_ptr<Handler>> dummy_factory(std::shared_ptr<SdkParamStore>,
                                                  DependencyValues) {
  return std::unexpected(SdkError::Algorithm{"never made"});
}

TEST(DescriptorTables, InstallAndReplace) {
  EXPECT_FALSE(install_handler(kKindGlove, "calibration.hand_model_path", &dummy_factory));
  EXPECT_FALSE(install_handler(kKindGlove, "missing", &dummy_factory));

  const std::array<std::string_view, 1> deps{"x"};
  const std::array<M, 1> sub{M::Sub};
  const std::array<VirtualResourceDescriptor, 1> rows{
      VirtualResourceDescriptor{"only", deps, sub, nullptr, 0x0001, false, false, std::nullopt}};
  testing::replace_table(kKindGlove, rows);
  EXPECT_EQ(virtual_resources_for_kind(kKindGlove).size(), 1U);
  EXPECT_FALSE(is_virtual_resource(kKindGlove, "tf"));
  testing::restore_table(kKindGlove);
  EXPECT_EQ(virtual_resources_for_kind(kKindGlove).size(), 24U);
}

}  // namespace
}  // namespace kivo::sdk::hub
