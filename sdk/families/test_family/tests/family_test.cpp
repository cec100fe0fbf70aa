// The test family seen the way a user sees a new family: a device of its
// kind on the simulator over loopback UDP, connected by the SDK manager,
// serves the family's resource and follows its parameter rules. The family
// enters the tree only at the places the developer guide lists for a new hand type.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/testing/support.hpp"
#include "client/tests/sim_process.hpp"
#include "core/schema/type_ids.hpp"
#include "sdk/device/device.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/families/test_family/family.hpp"
#include "sdk/manager/manager.hpp"

namespace kivo::sdk::families::test_family {
namespace {

using core::schema::FingertipSensorData;
using hub::SubscriptionHub;

constexpr auto kWait = std::chrono::seconds(10);

TEST(TestFamily, DeviceOnTheSimulatorThroughTheManager) {
  kivo::testing::TempHome home;
  // The fixture gives the family's kind as its device type.
  client::testing::SimProcess sim({"--fixture", KIVO_TEST_FAMILY_FIXTURE});
  ASSERT_TRUE(sim.ok());
  auto manager = SdkManager::create(manager::ManagerPorts{});
  ConnectOptions options;
  options.enable_bridge = false;
  options.auto_time_sync_interval_ms = std::nullopt;
  auto d = manager->connect(AddressTarget{sim.address()}, "tf", options);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(SubscriptionHub::global()->kind_code(d->sn()), kind_code(kFamily.kind));
  EXPECT_EQ(find_family(Device::device_kind_code(*d->client())), &kFamily);

  // The device's own stream and the family's resource made from it.
  std::set<std::pair<std::string, std::uint16_t>> listed;
  for (const auto& t : SubscriptionHub::global()->available_virtual_topics(d->sn(), *d->client())) {
    if (t.can_sub) listed.emplace(t.path, t.schema_id);
  }
  EXPECT_EQ(listed, (std::set<std::pair<std::string, std::uint16_t>>{
                        {"test_sub", 0}, {"frames", core::schema::type_id::kFingertipSensorData}}));
  auto sub = d->subscribe<FingertipSensorData>("frames");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_TRUE(kivo::testing::eventually([&] {
    return sim.command(R"({"cmd":"state"})").find(R"("path": "test_sub")") != std::string::npos;
  }));
  EXPECT_NE(sim.command(R"({"cmd":"push","path":"test_sub","hex":"000102"})").find(R"("ok": true)"),
            std::string::npos);
  auto value = sub->recv_blocking(kWait);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->header.seq, 1U);
  EXPECT_EQ(value->data, (std::vector<std::uint8_t>{0, 1, 2}));

  // Its parameter rules: the one path it accepts is kept, any other is not found.
  ASSERT_TRUE(d->set<std::string>(kLabelParam, "left"));
  auto label = d->get<std::string>(kLabelParam);
  ASSERT_TRUE(label) << label.error().message();
  EXPECT_EQ(*label, "left");
  EXPECT_FALSE(d->set<std::string>("test_family.other", "x"));
  EXPECT_FALSE(SdkParamStore::check_param_defined(kind_code(kFamily.kind), "test_family.other"));
  EXPECT_TRUE(SdkParamStore::check_param_defined(kind_code(kFamily.kind), kLabelParam));
  ASSERT_TRUE(manager->disconnect("tf"));
}

}  // namespace
}  // namespace kivo::sdk::families::test_family
