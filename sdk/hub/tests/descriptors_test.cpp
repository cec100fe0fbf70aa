/*
 * Checks the descriptor lookups, first on plain method lists, then through a made-up table source.
 * The second test swaps that source in, looks up rows, installs a factory, replaces and restores
 * one kind's table, and puts the earlier source back, so its steps depend on their order.
 */
#include "sdk/hub/descriptors.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "sdk/hub/handler.hpp"

namespace kivo::sdk::hub {
namespace {

using M = ResourceMethod;

TEST(DescriptorTables, SupportsMethod) {
  const std::vector<M> param{M::Get, M::Set}, sub{M::Sub}, none{}, dup{M::Pub, M::Pub};
  EXPECT_FALSE(supports_method(param, M::Sub));
  EXPECT_TRUE(supports_method(sub, M::Sub));
  EXPECT_TRUE(supports_get(param));
  EXPECT_TRUE(supports_pub(dup));
  for (auto m : {M::Get, M::Set, M::Sub, M::Pub, M::Action}) EXPECT_FALSE(supports_method(none, m));
}

// Only its address matters: the test compares the pointer and does not call it.
SdkResult<std::unique_ptr<Handler>> dummy_factory(std::shared_ptr<SdkParamStore>,
                                                  DependencyValues) {
  return std::unexpected(SdkError::Algorithm{"never made"});
}

// A source of two kinds, as the families' registry is one: the hub finds
// rows, parameters and slots through it, and a test table replaces a
// kind's rows until restored.
constexpr std::uint8_t kSourced = 210;
constexpr std::uint8_t kOther = 211;
// Mutable while kRows is constexpr: the row holds the slot's address, so a factory installed later
// shows through the row.
HandlerSlot g_slot;
constexpr std::array<std::string_view, 1> kDeps{"x"};
constexpr std::array<M, 1> kSub{M::Sub};
constexpr std::array<M, 2> kParam{M::Get, M::Set};
constexpr std::array<VirtualResourceDescriptor, 2> kRows{
    VirtualResourceDescriptor{"stream", kDeps, kSub, &g_slot, 0x0001},
    VirtualResourceDescriptor{"param", {}, kParam, nullptr, 0x000C},
};

std::span<const VirtualResourceDescriptor> two_kinds(std::uint8_t kind) {
  if (kind == kSourced) return kRows;
  if (kind == kOther) return std::span(kRows).first(1);
  return {};
}

TEST(DescriptorTables, RowsComeFromTheSourceAndATestTableReplacesThem) {
  const TableSource before = set_table_source(&two_kinds);
  EXPECT_EQ(virtual_resources_for_kind(kSourced).size(), 2U);
  EXPECT_EQ(virtual_resources_for_kind(kOther).size(), 1U);
  // Kind 212, for which the source returns an empty span.
  EXPECT_TRUE(virtual_resources_for_kind(kSourced + 2).empty());
  EXPECT_EQ(find_descriptor(kSourced, "param"), &kRows[1]);
  EXPECT_EQ(find_descriptor(kSourced, "PARAM"), nullptr);
  EXPECT_TRUE(is_virtual_param(kSourced, "param"));
  EXPECT_FALSE(is_virtual_param(kSourced, "stream"));
  // kOther gets only the first row, so "param" is unknown there.
  EXPECT_FALSE(is_virtual_resource(kOther, "param"));

  // Refused because the row has no slot; the next call is refused because there is no such row.
  EXPECT_FALSE(install_handler(kSourced, "param", &dummy_factory));
  EXPECT_FALSE(install_handler(kSourced, "missing", &dummy_factory));
  EXPECT_TRUE(install_handler(kSourced, "stream", &dummy_factory));
  EXPECT_EQ(kRows[0].factory(), &dummy_factory);

  const std::array<VirtualResourceDescriptor, 1> rows{
      VirtualResourceDescriptor{"only", kDeps, kSub, nullptr, 0x0001}};
  // Replaces the rows of kSourced alone; kOther still reads the source.
  testing::replace_table(kSourced, rows);
  EXPECT_EQ(virtual_resources_for_kind(kSourced).size(), 1U);
  EXPECT_FALSE(is_virtual_resource(kSourced, "stream"));
  EXPECT_EQ(virtual_resources_for_kind(kOther).size(), 1U);
  testing::restore_table(kSourced);
  EXPECT_EQ(virtual_resources_for_kind(kSourced).size(), 2U);
  // The call returns the source it replaces, so this line both puts the earlier one back and shows
  // that two_kinds was in place until now.
  EXPECT_EQ(set_table_source(before), &two_kinds);
}

}  // namespace
}  // namespace kivo::sdk::hub
