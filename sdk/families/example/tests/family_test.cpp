// The example family end to end, the way a new family is seen once it has
// its line in the family list: the hub serves its one virtual resource over the device
// client's manager (a device library stand-in, and the simulated example
// device over loopback UDP), and the SDK manager lists and subscribes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "base/testing/support.hpp"
#include "client/device/options.hpp"
#include "client/tests/fake_backend.hpp"
#include "client/tests/sim_process.hpp"
#include "client/manager/device_manager.hpp"
#include "sdk/families/example/family.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/device/device.hpp"
#include "sdk/manager/manager.hpp"

namespace kivo::sdk::families::example {
namespace {

using namespace std::chrono_literals;
using core::schema::ExampleOutput;
using hub::EntryKind;
using hub::SubscriptionHub;

// Upper limit of each blocking receive; a value that is already there returns at once, so a
// passing run does not wait this long.
constexpr auto kWait = std::chrono::seconds(10);
constexpr std::uint8_t kExample = kind_code(core::frame::DeviceKind::Example);

/// The registry installed, as the SDK manager does when it is made.
class ExampleFamily : public ::testing::Test {
 protected:
  void SetUp() override { install_families(); }
};

/// What a new SDK handle does with a connected device: the four hub calls.
Device register_device(std::shared_ptr<client::DeviceEntry> client,
                       std::optional<std::uint8_t> kind = std::nullopt) {
  const std::string sn = client->serial_number();
  // A kind given by the caller wins over the one derived from the client, which lets a test
  // register an entry whose own kind is not the example's.
  const std::uint8_t code = kind.value_or(Device::device_kind_code(*client));
  auto store = std::make_shared<SdkParamStore>(sn, code, "", ParamTable{});
  // The hub gets the same store and client as the handle below, and under the same serial number,
  // so subscriptions made through the handle find this registration.
  SubscriptionHub::global()->register_client(sn, code, store, client);
  return Device(sn, client, store, nullptr, true);
}

TEST_F(ExampleFamily, RegisteredWithItsOneResource) {
  // Addresses are compared here and below, so the registry and the hub must hand out the family's
  // own objects and not copies of them.
  EXPECT_EQ(find_family(core::frame::DeviceKind::Example), &kFamily);
  ASSERT_EQ(kFamily.virtual_resources.size(), 1U);
  EXPECT_EQ(hub::find_descriptor(kExample, "example"), &kFamily.virtual_resources[0]);
}

TEST_F(ExampleFamily, PipelineOverALibraryBackend) {
  client::DeviceManager manager;
  auto backend = std::make_shared<client::testing::FakeBackend>();
  client::Capability cap;
  cap.add_resource(client::CapabilityEntry{"test_sub", nullptr, 1, 1, 0, false, 0, 0, 0x04});
  auto entry = std::make_shared<client::DeviceEntry>(
      "ex", "EXMP-LIB-1",
      client::DiscoveredDevice{"usb:1", "EXMP-LIB-1", std::nullopt,
                               client::TransportType::CppNative, core::frame::DeviceKind::Unknown},
      backend, std::move(cap));
  ASSERT_TRUE(manager.assign_alias("ex", "EXMP-LIB-1", entry));
  // The entry was discovered with an unknown kind and reads as Hand, so the example kind is passed
  // explicitly on registration; without it the hub would look for the row under the wrong kind.
  EXPECT_EQ(Device::device_kind_code(*entry), kind_code(core::frame::DeviceKind::Hand));
  auto d = register_device(entry, kExample);

  // Two subscribers of the same resource, held in optionals so that each can be dropped at a
  // chosen point with reset().
  std::optional<hub::TypedSubscription<ExampleOutput>> a(*d.subscribe<ExampleOutput>("example"));
  std::optional<hub::TypedSubscription<ExampleOutput>> b(*d.subscribe<ExampleOutput>("example"));
  ASSERT_TRUE(backend->values.send(base::Bytes(std::vector<std::uint8_t>(1000))));
  EXPECT_EQ(a->recv_blocking(kWait)->message, "EXAMPLE: received 1000 bytes");
  EXPECT_EQ(b->recv_blocking(kWait)->message, "EXAMPLE: received 1000 bytes");
  const auto calls = backend->calls();
  // Both subscribers were served from a single subscription at the device: the hub shares the
  // input instead of opening it once for each of them.
  EXPECT_EQ(std::ranges::count(calls, std::string("subscribe"), &client::testing::FakeBackend::Call::op), 1);
  a.reset();
  b.reset();
  // With the last subscriber gone the device stream is cancelled. Waiting for that first means the
  // check of the reference count below runs after the teardown has reached the backend.
  EXPECT_EQ(backend->cancelled->recv_blocking(kWait), client::testing::FakeBackend::kStreamId);
  EXPECT_FALSE(SubscriptionHub::global()->ref_count(EntryKind::Virtual, d.sn(), "example"));
  // The hub is global to the process, so the device is taken out again to keep it from showing up
  // in later tests.
  SubscriptionHub::global()->unregister_device(d.sn());
}

/// Open streams of `path` at the simulated device, by its state command.
int sim_streams(client::testing::SimProcess& sim, std::string_view path) {
  // Counts the path entries in the JSON text of the state reply with a regular expression that
  // allows for spaces after the colon; a path with no open stream gives 0.
  const auto state = sim.command(R"({"cmd":"state"})");
  const std::regex entry(fmt::format(R"x("path":\s*"{}")x", path));
  return static_cast<int>(std::distance(std::sregex_iterator(state.begin(), state.end(), entry),
                                        std::sregex_iterator()));
}

TEST_F(ExampleFamily, DeviceOnTheSimulatorThroughTheHub) {
  client::testing::SimProcess sim({"--kind", "example", "--fixture", KIVO_EXAMPLE_FIXTURE});
  ASSERT_TRUE(sim.ok());
  client::DeviceManager manager;
  client::ConnectOptions options;
  options.auto_time_sync_interval = std::nullopt;
  auto entry = manager.connect_protocol(
      "example", "fallback-sn",
      client::DiscoveredDevice{sim.address(), std::nullopt, std::nullopt,
                               client::TransportType::Udp, core::frame::DeviceKind::Unknown},
      options);
  ASSERT_TRUE(entry) << entry.error().message();
  // No kind is passed this time, though discovery said unknown: the check below shows that the
  // connected entry itself yields the example kind.
  auto d = register_device(*entry);
  EXPECT_EQ(SubscriptionHub::global()->kind_code(d.sn()), kExample);
  EXPECT_TRUE(d.is_virtual_subscription("example"));

  std::optional<hub::TypedSubscription<ExampleOutput>> a(*d.subscribe<ExampleOutput>("example"));
  std::optional<hub::TypedSubscription<ExampleOutput>> b(*d.subscribe<ExampleOutput>("example"));
  // Two subscribers of the virtual resource, yet one open stream at the device.
  EXPECT_EQ(sim_streams(sim, "test_sub"), 1);
  // Two hex digits make one byte, so 2000 of them give the 1000 bytes that both messages report.
  const std::string frame(2000, 'a');  // 1000 bytes as hex
  EXPECT_NE(sim.command(R"({"cmd":"push","path":"test_sub","hex":")" + frame + R"("})")
                .find(R"("ok": true)"),
            std::string::npos);
  EXPECT_EQ(a->recv_blocking(kWait)->message, "EXAMPLE: received 1000 bytes");
  EXPECT_EQ(b->recv_blocking(kWait)->message, "EXAMPLE: received 1000 bytes");

  a.reset();
  b.reset();
  // The device learns of the closed stream some time after the last subscriber is dropped, so the
  // count is polled until it reaches 0.
  EXPECT_TRUE(kivo::testing::eventually([&] { return sim_streams(sim, "test_sub") == 0; }));
  SubscriptionHub::global()->unregister_device(d.sn());
  ASSERT_TRUE(manager.disconnect("example"));
}

TEST_F(ExampleFamily, DeviceOnTheSimulatorThroughTheManager) {
  kivo::testing::TempHome home;
  client::testing::SimProcess sim({"--kind", "example", "--fixture", KIVO_EXAMPLE_FIXTURE});
  ASSERT_TRUE(sim.ok());
  // Here the manager connects the device itself, so register_device is not used and the hub
  // registration checked below is the manager's own work.
  auto manager = SdkManager::create(manager::ManagerPorts{});
  ConnectOptions options;
  options.enable_bridge = false;
  options.auto_time_sync_interval_ms = std::nullopt;
  auto d = manager->connect(AddressTarget{sim.address()}, "example", options);
  ASSERT_TRUE(d) << d.error().message();
  // The device's own stream and the family's resource made from it.
  std::set<std::pair<std::string, std::uint16_t>> listed;
  for (const auto& t : SubscriptionHub::global()->available_virtual_topics(d->sn(), *d->client())) {
    if (t.can_sub) listed.emplace(t.path, t.schema_id);
  }
  // Comparing sets makes the order of the listing irrelevant. The device's own stream carries
  // schema id 0, while the virtual resource carries the id of its output record.
  EXPECT_EQ(listed, (std::set<std::pair<std::string, std::uint16_t>>{
                        {"test_sub", 0}, {"example", core::schema::type_id::kExampleOutput}}));
  EXPECT_TRUE(d->is_virtual_subscription("example"));

  auto sub = d->subscribe<ExampleOutput>("example");
  ASSERT_TRUE(sub) << sub.error().message();
  // The frame is pushed after the stream is seen open at the device; pushed earlier, it could find
  // no subscriber and the receive below would run into its time limit.
  EXPECT_TRUE(kivo::testing::eventually([&] { return sim_streams(sim, "test_sub") == 1; }));
  // Eight hex digits are four bytes.
  EXPECT_NE(sim.command(R"({"cmd":"push","path":"test_sub","hex":"00010203"})").find(R"("ok": true)"),
            std::string::npos);
  EXPECT_EQ(sub->recv_blocking(kWait)->message, "EXAMPLE: received 4 bytes");
  ASSERT_TRUE(manager->disconnect("example"));
}

}  // namespace
}  // namespace kivo::sdk::families::example
