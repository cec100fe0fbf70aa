/*
 * Tests the hub's device registry and its listings of topics and resources, using in-memory
 * devices. A test registers a serial with a kind and a parameter store, then asks the hub to
 * combine the device's own catalogue with the virtual rows of that kind. Expected lists are
 * compared in order, and captured log lines show why a row or a call was turned down. Tests that
 * bring their own rows replace a kind's table and must restore it, since the table is not owned by
 * the hub under test.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "core/frame/device_kind.hpp"
#include "sdk/device/device.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"

namespace kivo::sdk::hub {
namespace {

using sdk::testing::FakeClient;
using sdk::testing::kGet;
using sdk::testing::kPub;
using sdk::testing::kSet;
using sdk::testing::kSub;

constexpr std::uint8_t kExample = kind_code(core::frame::DeviceKind::Example);

// Builds a store with an empty parameter table. Tests that compare stores keep the returned
// pointer, as each call makes a new object.
std::shared_ptr<SdkParamStore> store_for(std::string sn, std::optional<std::string> user = "") {
  return std::make_shared<SdkParamStore>(std::move(sn), 0, std::move(user), ParamTable{});
}

TEST(HubRegistry, RegisterReplacesAndSettersNeedAnEntry) {
  ::kivo::log::ScopedCapture cap;
  families::install_families();  // the example family's row
  auto hub = SubscriptionHub::create();
  auto client = std::make_shared<FakeClient>("SN1", std::vector<sdk::testing::TableRow>{
                                                        {"test_sub", 0, 0, kSub, false},
                                                        {"b", 0, 0, kGet, false}});
  hub->register_client("SN1", kExample, store_for("SN1"), client);
  EXPECT_EQ(hub->device_routing_lookup("SN1"), kExample);
  EXPECT_EQ(hub->first_global_row("example"), nullptr);

  // Re-registering empties the sets and forgets the device: the example
  // row's dependency is then unavailable.
  EXPECT_EQ(hub->available_virtual_topics("SN1", *client).size(), 2U);
  // The topic test_sub still comes from the catalogue of the client passed in, so the count falls
  // from 2 to 1. The entry b is GET-only and counts in neither.
  hub->register_device("SN1", kExample, store_for("SN1"));
  EXPECT_EQ(hub->available_virtual_topics("SN1", *client).size(), 1U);

  // A setter call on an unknown serial and the warning it must log.
  struct Case {
    std::function<void()> call;
    std::string_view line;
  };
  const std::vector<Case> cases{
      {[&] { hub->set_device("NOPE", client); }, "set_device: device 'NOPE' not registered"},
      {[&] { hub->set_real_topics("NOPE", {}); }, "set_real_topics: device 'NOPE' not registered"},
      {[&] { hub->set_real_resources("NOPE", {}); },
       "set_real_resources: device 'NOPE' not registered"},
  };
  // Clearing first makes the count of one belong to this call alone. The ASSERT guards the
  // found[0] below it.
  for (const auto& c : cases) {
    cap.clear();
    c.call();
    const auto found = cap.find(c.line, "kivo_sdk::subscription_hub");
    ASSERT_EQ(found.size(), 1U) << c.line;
    EXPECT_EQ(found[0].level, ::kivo::log::Level::Warn);
  }
  // The refused setters must not have created an entry on the way.
  EXPECT_FALSE(hub->kind_code("NOPE"));
}

// The routing lookup reports an unknown serial both as an error and in the log, while the store
// lookup just returns null.
TEST(HubRegistry, UnknownNames) {
  ::kivo::log::ScopedCapture cap;
  auto hub = SubscriptionHub::create();
  auto r = hub->device_routing_lookup("ghost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Internal error: Device 'ghost' not registered");
  EXPECT_EQ(cap.find("device routing lookup: device 'ghost' not registered").size(), 1U);
  // Needed because the line logged by the routing lookup also contains "ghost".
  cap.clear();
  EXPECT_EQ(hub->sdk_param_store("ghost"), nullptr);
  EXPECT_TRUE(cap.find("ghost").empty());
}

TEST(HubRegistry, ParamStoresAreTheRegisteredOnes) {
  auto hub = SubscriptionHub::create();
  auto a = store_for("A"), b = store_for("B");
  hub->register_device("A", kExample, a);
  hub->register_device("B", kExample, b);
  // Registered without a store, so C must be missing from the result.
  hub->register_device("C", kExample, nullptr);
  auto stores = hub->param_stores();
  // Sorted so the test does not depend on the order the hub returns; the serials differ, so the
  // pointers do not affect it. The comparison below is by pointer and thus demands the very stores
  // registered.
  std::sort(stores.begin(), stores.end());
  EXPECT_EQ(stores, (std::vector<std::pair<std::string, std::shared_ptr<SdkParamStore>>>{
                        {"A", a}, {"B", b}}));
}

// A kind whose table exercises the listings: chains, a cycle, a missing
// dependency, a GET-only row, an internal row and a shadowable row.
struct ListingTable {
  static constexpr std::array<std::string_view, 1> kReal{"raw"};
  static constexpr std::array<std::string_view, 1> kChain{"mid"};
  // Together with kToA this closes the loop cyc_a, cyc_b, cyc_a, which the availability check must
  // leave without listing either.
  static constexpr std::array<std::string_view, 1> kToB{"cyc_b"};
  static constexpr std::array<std::string_view, 1> kToA{"cyc_a"};
  static constexpr std::array<std::string_view, 1> kMissing{"absent"};
  // Names the same dependency twice; unlike a cycle, this must not make the row unavailable.
  static constexpr std::array<std::string_view, 2> kShared{"mid", "mid"};
  static constexpr std::array<ResourceMethod, 1> kSubOnly{ResourceMethod::Sub};
  static constexpr std::array<ResourceMethod, 2> kSubPub{ResourceMethod::Sub, ResourceMethod::Pub};
  static constexpr std::array<ResourceMethod, 2> kParam{ResourceMethod::Get, ResourceMethod::Set};
  std::array<VirtualResourceDescriptor, 8> rows{
      VirtualResourceDescriptor{"mid", kReal, kSubOnly, nullptr, 0x0001, false, false},
      VirtualResourceDescriptor{"top", kChain, kSubPub, nullptr, 0x0002, false, true},
      VirtualResourceDescriptor{"cyc_a", kToB, kSubOnly, nullptr, 0x0003, false, false},
      VirtualResourceDescriptor{"cyc_b", kToA, kSubOnly, nullptr, 0x0003, false, false},
      VirtualResourceDescriptor{"lost", kMissing, kSubOnly, nullptr, 0x0004, false, false},
      VirtualResourceDescriptor{"param", {}, kParam, nullptr, 0x000C, false, false},
      VirtualResourceDescriptor{"hidden", kShared, kSubOnly, nullptr, 0x0005, true, false},
      VirtualResourceDescriptor{"shadow", kReal, kSubOnly, nullptr, 0x0006, false, false},
  };
};

// Takes both kinds of listing, as their entries each have a `path`, and keeps the order so that
// comparisons check it too.
std::vector<std::string> paths_of(const auto& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.path);
  return out;
}

TEST(HubListings, TopicsAndResources) {
  constexpr std::uint8_t kKind = 200;
  ListingTable t;
  // Keep to EXPECT until restore_table: a failing ASSERT would return early and leave this table
  // in place for later tests.
  testing::replace_table(kKind, t.rows);
  ::kivo::log::ScopedCapture cap;
  auto hub = SubscriptionHub::create();
  std::vector<sdk::testing::TableRow> table{
      {"raw", 0x0001, 0, kSub, false},
      {"cmd", 0x0002, 1, kPub, false},
      {"secret", 0, 0, kSub | kGet, true},
      {"value", 0, 0, kGet, false},
      {"shadow", 0x0006, 0, kSub | kGet, false},
  };
  auto client = std::make_shared<FakeClient>("L1", table);
  hub->register_client("L1", kKind, store_for("L1"), client);

  // Catalogue entries come first, then rows in table order. The row top is reached through mid to
  // raw. The internal entry secret is left out, yet the internal row hidden is listed. The entry
  // raw and the row mid share id 0x0001 but both appear, so an equal id without an equal path does
  // not shadow.
  const auto topics = hub->available_virtual_topics("L1", *client);
  EXPECT_EQ(paths_of(topics), (std::vector<std::string>{"raw", "cmd", "shadow", "mid", "top",
                                                         "hidden"}));
  EXPECT_EQ(topics[4], (TopicInfo{"top", 0x0002, true, true, true, 0}));
  // The format is the one given for cmd in the catalogue.
  EXPECT_EQ(topics[1].format, 1);
  // The warning for lost names the dependency that could not be met.
  EXPECT_EQ(cap.find("virtual topic 'lost' unavailable: dependency check failed (deps=[\"absent\"], real=[")
                .size(),
            1U);
  EXPECT_EQ(cap.find("virtual topic 'cyc_a' unavailable").size(), 1U);

  // Resources also take in GET and SET, hence value and param. With both flags false, secret and
  // hidden are left out; the call below sets both and gets them back, while lost and the cycle
  // stay out of either list.
  const auto plain = hub->available_virtual_resources("L1", *client, false, false);
  EXPECT_EQ(paths_of(plain), (std::vector<std::string>{"raw", "cmd", "value", "shadow", "mid",
                                                        "top", "param"}));
  const auto all = hub->available_virtual_resources("L1", *client, true, true);
  EXPECT_EQ(paths_of(all), (std::vector<std::string>{"raw", "cmd", "secret", "value", "shadow",
                                                      "mid", "top", "param", "hidden"}));
  // Index 7 because secret, third in the full list, moves param one place on from the plain one.
  EXPECT_EQ(all[7], (resource::ResolvedResource{"param", 0x000C, true, true, false, false, false, 0}));
  testing::restore_table(kKind);
}

// A device entry hides the row of the same path only if it offers SUB and carries the row's id.
// One listed means the row was hidden, two that both were kept.
TEST(HubListings, ShadowingNeedsSubAndTheSameNonZeroId) {
  constexpr std::uint8_t kKind = 201;
  static constexpr std::array<ResourceMethod, 1> kSub1{ResourceMethod::Sub};
  const std::array<VirtualResourceDescriptor, 1> rows{
      VirtualResourceDescriptor{"x", {}, kSub1, nullptr, 0x0007, false, false}};
  testing::replace_table(kKind, rows);
  auto hub = SubscriptionHub::create();
  struct Case {
    std::uint16_t id;
    std::uint8_t access;
    std::size_t listed;
  };
  // Only the first case meets every condition; the others each break one: id zero, no SUB, a
  // different id.
  for (const auto& c : {Case{0x0007, kSub, 1}, Case{0x0000, kSub, 2}, Case{0x0007, kGet, 2},
                        Case{0x0008, kSub, 2}}) {
    auto client = std::make_shared<FakeClient>(
        "S1", std::vector<sdk::testing::TableRow>{{"x", c.id, 0, c.access, false}});
    // Registers S1 anew on each pass, replacing the previous case's device in the same hub.
    hub->register_client("S1", kKind, store_for("S1"), client);
    EXPECT_EQ(hub->available_virtual_resources("S1", *client, false, false).size(), c.listed)
        << c.id << " " << int(c.access);
  }
  testing::restore_table(kKind);
}

TEST(HubListings, UnregisteredDeviceListsItsCapabilitiesOnly) {
  ::kivo::log::ScopedCapture cap;
  auto hub = SubscriptionHub::create();
  FakeClient client("U1", {{"raw", 0, 0, kSub, false}, {"v", 0, 0, kGet | kSet, false}});
  // Only raw offers SUB; v counts as a resource but not as a topic.
  EXPECT_EQ(hub->available_virtual_topics("U1", client).size(), 1U);
  EXPECT_EQ(hub->available_virtual_resources("U1", client, false, false).size(), 2U);
  // A leading slash in a catalogue path must come through unchanged.
  FakeClient slashed("U2", {{"/raw", 0x0001, 0, kSub | kGet, false}});
  EXPECT_EQ(hub->available_virtual_resources("U2", slashed, false, false),
            (std::vector<resource::ResolvedResource>{{"/raw", 0x0001, true, false, true, false, false, 0}}));
  // The serial is part of the searched text, so the call for U2 cannot add to these counts.
  EXPECT_EQ(cap.find("available_virtual_topics: device 'U1' not registered").size(), 1U);
  EXPECT_EQ(cap.find("available_virtual_resources: device 'U1' not registered").size(), 1U);
}

}  // namespace
}  // namespace kivo::sdk::hub
