#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>

#include "base/log.hpp"
#include "sdk/error/client_errors.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"
#include "sdk/hub/tests/relay.hpp"

namespace kivo::sdk::hub {
namespace {

using sdk::testing::FakeClient;
using sdk::testing::kGet;
using sdk::testing::kSub;
using ::kivo::log::ScopedCapture;
using M = ResourceMethod;

constexpr auto kWait = std::chrono::seconds(10);
constexpr std::uint8_t kKind = 220;

std::atomic<int> g_refused{0};
std::atomic<int> g_ended{0};

SdkResult<std::unique_ptr<Handler>> refusing_factory(std::shared_ptr<SdkParamStore>,
                                                     DependencyValues) {
  ++g_refused;
  return std::unexpected(SdkError::Algorithm{"factory refused"});
}

// A handler that ends as soon as it starts: its output closes at once.
class Ended final : public Handler {
 public:
  void on_value(std::size_t, const HubFrame&, HandlerOutput&) override {}
  void start(std::shared_ptr<HandlerOutput> out, base::Runtime&) override { out->end(); }
};

SdkResult<std::unique_ptr<Handler>> ended_factory(std::shared_ptr<SdkParamStore>,
                                                  DependencyValues) {
  ++g_ended;
  return std::make_unique<Ended>();
}

HandlerSlot relay_slot{&testing::relay_factory};
HandlerSlot refusing_slot{&refusing_factory};
HandlerSlot ended_slot{&ended_factory};

constexpr std::array<M, 1> kStream{M::Sub};
constexpr std::array<M, 2> kParam{M::Get, M::Set};
constexpr std::array<std::string_view, 1> kToB{"cyc_b"}, kToA{"cyc_a"}, kToMid{"mid"},
    kToS1{"s1"}, kAbsent{"absent"};
constexpr std::array<std::string_view, 3> kThree{"s1", "s2", "r3"};
constexpr std::array<std::string_view, 2> kTwo{"s1", "s2"};
constexpr std::array<std::string_view, 2> kParams{"p.present", "p.missing"};

VirtualResourceDescriptor row(std::string_view name, std::span<const std::string_view> deps,
                              HandlerSlot* slot) {
  return {name, deps, kStream, slot, 0x0001, false, false, HandlerRun::Inline};
}

const std::array<VirtualResourceDescriptor, 12> kRows{
    row("cyc_a", kToB, &relay_slot),
    row("cyc_b", kToA, &relay_slot),
    row("three", kThree, &relay_slot),
    row("refuse", kTwo, &refusing_slot),
    row("params", kParams, &relay_slot),
    VirtualResourceDescriptor{"p.present", {}, kParam, nullptr, 0x0008, false, false},
    VirtualResourceDescriptor{"p.missing", {}, kParam, nullptr, 0x0008, false, false},
    row("top", kToMid, &relay_slot),
    row("mid", kToS1, &relay_slot),
    row("ends", kToS1, &ended_slot),
    row("lost", kAbsent, &relay_slot),
    row("nohandler", kToS1, nullptr),
};

/// A hub of its own and one device of the injected kind: streams s1 and s2,
/// a readable r3.
struct VirtualFixture : ::testing::Test {
  std::shared_ptr<SubscriptionHub> hub = SubscriptionHub::create();
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>(
      "V1", std::vector<sdk::testing::TableRow>{{"s1", 0, 0, kSub, false},
                                                 {"s2", 0, 0, kSub, false},
                                                 {"r3", 0, 0, kGet, false}});
  std::shared_ptr<SdkParamStore> store =
      std::make_shared<SdkParamStore>("V1", kKind, "", ParamTable{});

  void SetUp() override {
    testing::replace_table(kKind, kRows);
    testing::reset_relay();
    hub->register_client("V1", kKind, store, client);
  }
  void TearDown() override { testing::restore_table(kKind); }

  SdkResult<HubSubscription> sub(std::string_view name) {
    return hub->subscribe_virtual("V1", name, *find_descriptor(kKind, name), kKind, *client);
  }
  bool any_entry(std::initializer_list<std::string_view> names, EntryKind kind) const {
    return std::ranges::any_of(names, [&](auto n) { return hub->ref_count(kind, "V1", n).has_value(); });
  }
};

TEST_F(VirtualFixture, ACycleFailsAndLeavesNoEntry) {
  auto r = sub("cyc_a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Internal error: Circular dependency detected: 'cyc_b' depends on itself");
  EXPECT_FALSE(any_entry({"cyc_a", "cyc_b"}, EntryKind::Virtual));
}

TEST_F(VirtualFixture, FailuresAfterDependenciesWereTakenRollThemBackInOrder) {
  client->set_reply("r3", std::unexpected(client::ClientError::operation_timeout()));
  struct Case {
    std::string_view resource;
    SdkError error;
  };
  const std::vector<Case> cases{
      {"three", from_client_error(client::ClientError::operation_timeout())},
      {"refuse", SdkError::Algorithm{"factory refused"}},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto r = sub(c.resource);
    ASSERT_FALSE(r) << c.resource;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(any_entry({c.resource}, EntryKind::Virtual));
    EXPECT_FALSE(any_entry({"s1", "s2"}, EntryKind::Shared));
    std::vector<std::string> released;
    for (const auto& rec : cap.find("Cleaning up subscription for topic")) released.push_back(rec.message);
    EXPECT_EQ(released, (std::vector<std::string>{
                            "Cleaning up subscription for topic 's1' on device 'V1'",
                            "Cleaning up subscription for topic 's2' on device 'V1'"}));
  }
  EXPECT_EQ(client->cancels(4).size(), 4U);
  // The next subscription tries again from the start.
  EXPECT_FALSE(sub("refuse"));
  EXPECT_EQ(g_refused.exchange(0), 2);
}

TEST_F(VirtualFixture, ChecksBeforeAnythingIsTaken) {
  struct Case {
    std::string_view resource;
    std::string_view text;
  };
  for (const auto& c : {Case{"lost", "Dependency not met for virtual resource 'lost': missing 'absent'"},
                        Case{"nohandler", "Internal error: No handler for virtual resource 'nohandler'"}}) {
    auto r = sub(c.resource);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_EQ(client->subscribe_calls("s1"), 0U);

  auto ghost = hub->subscribe_virtual("ghost", "mid", *find_descriptor(kKind, "mid"), kKind, *client);
  EXPECT_EQ(ghost.error().message(), "Internal error: Device 'ghost' not registered");
}

TEST_F(VirtualFixture, ParameterDependenciesArriveAsTomlTextOrEmpty) {
  ASSERT_TRUE(store->set("p.present", ParamValue(5)));
  auto r = sub("params");
  ASSERT_TRUE(r) << r.error().message();
  const auto values = testing::relay_values();
  EXPECT_EQ(values.size(), 2U);
  EXPECT_EQ(values.at("p.present"), (std::vector<std::uint8_t>{'5'}));
  EXPECT_TRUE(values.at("p.missing").empty());
}

TEST_F(VirtualFixture, ConcurrentFirstSubscribersMakeOneHandler) {
  ScopedCapture cap;
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::optional<HubSubscription>> subs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = sub("mid");
      if (r) subs[i].emplace(std::move(*r));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(testing::relay_calls(), 1);
  EXPECT_EQ(hub->ref_count(EntryKind::Virtual, "V1", "mid"), std::size_t{kThreads});
  EXPECT_EQ(client->subscribe_calls("s1"), 1U);
  EXPECT_EQ(cap.find("Reusing virtual subscription for 'mid' on device 'V1'").size(), kThreads - 1U);
  for (const auto& s : subs) ASSERT_TRUE(s.has_value());
  client->feed("s1", base::Bytes(std::vector<std::uint8_t>{1, 2}));
  for (auto& s : subs) EXPECT_EQ(s->receiver.recv_blocking(kWait)->size(), 2U);
}

TEST_F(VirtualFixture, AChainIsTornDownFromTheTop) {
  ScopedCapture cap;
  auto top = *sub("top");
  EXPECT_EQ(cap.find("Created virtual subscription for 'mid' on device 'V1' (recursive)").size(), 1U);
  auto mid = *sub("mid");
  EXPECT_EQ(hub->ref_count(EntryKind::Virtual, "V1", "mid"), 2U);
  client->feed("s1", base::Bytes(std::vector<std::uint8_t>(7)));
  EXPECT_EQ(top.receiver.recv_blocking(kWait)->size(), 7U);
  EXPECT_EQ(mid.receiver.recv_blocking(kWait)->size(), 7U);

  hub->release(top.ref);
  EXPECT_FALSE(hub->ref_count(EntryKind::Virtual, "V1", "top"));
  EXPECT_EQ(hub->ref_count(EntryKind::Virtual, "V1", "mid"), 1U);
  EXPECT_EQ(hub->ref_count(EntryKind::Shared, "V1", "s1"), 1U);
  hub->release(mid.ref);
  EXPECT_FALSE(any_entry({"mid"}, EntryKind::Virtual));
  EXPECT_FALSE(any_entry({"s1"}, EntryKind::Shared));
  EXPECT_EQ(client->cancels(1).size(), 1U);

  cap.clear();
  hub->release(mid.ref);
  EXPECT_EQ(cap.find("release_virtual: no active subscription for 'mid' on device 'V1' (nor under "
                     "__global__)")
                .size(),
            1U);
}

TEST_F(VirtualFixture, AHandlerThatEndsRemovesItsEntry) {
  ScopedCapture cap;
  auto s = *sub("ends");
  EXPECT_TRUE(s.receiver.recv_blocking(kWait).error().is_closed());
  EXPECT_FALSE(any_entry({"ends"}, EntryKind::Virtual));
  EXPECT_EQ(client->cancels(1).size(), 1U);  // its dependency was given back
  EXPECT_EQ(cap.find("Virtual subscription 'ends': handler closed").size(), 1U);
  hub->release(s.ref);
  ASSERT_TRUE(sub("ends"));
  EXPECT_EQ(g_ended.exchange(0), 2);
}

TEST_F(VirtualFixture, EntriesBelongToTheConnectionTheyWereMadeOn) {
  // A later connection of the same device subscribes while the earlier one
  // is still registered, as a reconnect beside a late cleanup does.
  struct Case {
    const char* what;
    EntryKind kind;
    std::string_view name;
  };
  for (const Case& c : {Case{"a device stream", EntryKind::Shared, "s1"},
                        Case{"a virtual resource", EntryKind::Virtual, "mid"}}) {
    auto later = std::make_shared<FakeClient>(
        "V1", std::vector<sdk::testing::TableRow>{{"s1", 0, 0, kSub, false}});
    auto on = [&](FakeClient& connection) {
      if (c.kind == EntryKind::Shared) return hub->subscribe("V1", c.name, connection);
      return hub->subscribe_virtual("V1", c.name, *find_descriptor(kKind, c.name), kKind,
                                    connection);
    };
    auto earlier = on(*client);
    auto mine = on(*later);
    ASSERT_TRUE(earlier && mine) << c.what;
    EXPECT_EQ(later->subscribe_calls("s1"), 1U) << c.what << ": the earlier entry is not reused";
    EXPECT_TRUE(earlier->receiver.recv_blocking(kWait).error().is_closed()) << c.what;

    hub->unregister_device("V1", client.get());
    EXPECT_FALSE(hub->kind_code("V1")) << c.what;
    ASSERT_EQ(later->feed("s1", base::Bytes(std::vector<std::uint8_t>(5))), 1U) << c.what;
    auto value = mine->receiver.recv_blocking(kWait);
    ASSERT_TRUE(value) << c.what << ": the later connection's subscription is closed";
    EXPECT_EQ(value->size(), 5U) << c.what;
    hub->unregister_device("V1", later.get());
    EXPECT_TRUE(mine->receiver.recv_blocking(kWait).error().is_closed()) << c.what;
    hub->register_client("V1", kKind, store, client);
  }
}

TEST_F(VirtualFixture, UnregisterAbortsVirtualEntries) {
  ScopedCapture cap;
  auto s = *sub("mid");
  hub->unregister_device("V1");
  EXPECT_EQ(cap.find("unregister_device: aborted stale virtual subscription for 'mid' on 'V1'").size(),
            1U);
  EXPECT_TRUE(s.receiver.recv_blocking(kWait).error().is_closed());
  cap.clear();
  hub->release(s.ref);
  EXPECT_EQ(cap.find("is_virtual_resource: device 'V1' not registered").size(), 1U);
  EXPECT_TRUE(cap.find("'mid' on device 'V1'").empty());
}

}  // namespace
}  // namespace kivo::sdk::hub
