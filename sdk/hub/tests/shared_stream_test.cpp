#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <thread>

#include "base/log.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"

namespace kivo::sdk::hub {
namespace {

using sdk::testing::FakeClient;
using sdk::testing::kGet;
using sdk::testing::kSub;
using ::kivo::log::ScopedCapture;

constexpr auto kWait = std::chrono::seconds(10);

base::Bytes frame(std::size_t n) { return base::Bytes(std::vector<std::uint8_t>(n, 0xAB)); }

/// A hub of its own with one registered device of three streamed topics.
struct SharedFixture {
  std::shared_ptr<SubscriptionHub> hub = SubscriptionHub::create();
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>(
      "D1", std::vector<sdk::testing::TableRow>{{"t", 0, 0, kSub, false},
                                                 {"u", 0, 0, kSub, false},
                                                 {"v", 0, 0, kSub, false},
                                                 {"ro", 0, 0, kGet, false}});
  SharedFixture() {
    hub->register_client("D1", 0,
                         std::make_shared<SdkParamStore>("D1", 0, "", ParamTable{}), client);
  }
  HubSubscription sub(std::string_view topic) {
    auto s = hub->subscribe("D1", topic, *client);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
};

TEST(SharedStreams, SubscribersShareOneDeviceStreamUntilTheLastRelease) {
  ScopedCapture cap;
  SharedFixture f;
  auto a = f.sub("t");
  auto b = f.sub("t");
  EXPECT_EQ(f.client->subscribe_calls("t"), 1U);
  EXPECT_EQ(a.stream_id, b.stream_id);
  EXPECT_EQ(f.hub->ref_count(EntryKind::Shared, "D1", "t"), 2U);
  EXPECT_EQ(cap.find("Reusing subscription for 't' on device 'D1' (stream_id=1, ref_count=2)")
                .size(),
            1U);

  ASSERT_EQ(f.client->feed("t", frame(3)), 1U);
  auto fa = a.receiver.recv_blocking(kWait);
  auto fb = b.receiver.recv_blocking(kWait);
  ASSERT_TRUE(fa && fb);
  EXPECT_TRUE(fa->shares_buffer_with(*fb));

  f.hub->release(a.ref);
  EXPECT_EQ(cap.find("Releasing subscription for 't' on device 'D1' (ref_count: 2 -> 1)").size(), 1U);
  EXPECT_TRUE(f.client->cancels().empty());
  f.hub->release(b.ref);
  EXPECT_EQ(cap.find("Releasing subscription for 't' on device 'D1' (ref_count: 1 -> 0)").size(), 1U);
  EXPECT_EQ(cap.find("Cleaning up subscription for topic 't' on device 'D1'").size(), 1U);
  EXPECT_EQ(f.client->cancels(1), (std::vector<std::uint16_t>{a.stream_id}));
  EXPECT_FALSE(f.hub->ref_count(EntryKind::Shared, "D1", "t"));
  EXPECT_TRUE(b.receiver.recv_blocking(kWait).error().is_closed());
}

TEST(SharedStreams, TwoFirstSubscribersLeaveOneEntryAndOneStream) {
  ScopedCapture cap;
  SharedFixture f;
  std::barrier both(2);
  f.client->on_subscribe = [&](std::string_view) { both.arrive_and_wait(); };
  std::optional<HubSubscription> x, y;
  std::thread t1([&] { x.emplace(f.sub("t")); });
  std::thread t2([&] { y.emplace(f.sub("t")); });
  t1.join();
  t2.join();
  EXPECT_EQ(f.client->subscribe_calls("t"), 2U);
  EXPECT_EQ(f.hub->ref_count(EntryKind::Shared, "D1", "t"), 2U);
  EXPECT_EQ(x->stream_id, y->stream_id);
  EXPECT_EQ(x->ref, y->ref);
  EXPECT_EQ(cap.find("Created subscription for 't' on device 'D1'").size(), 1U);
  EXPECT_EQ(cap.find("(race resolved, stream_id=").size(), 1U);
  EXPECT_EQ(f.client->cancels(1).size(), 1U);
  EXPECT_EQ(f.client->open_streams("t"), 1U);
}

TEST(SharedStreams, FailedSubscribeLeavesNothing) {
  SharedFixture f;
  struct Case {
    std::string_view topic;
    std::optional<client::ClientError> failure;
    std::string_view text;
  };
  const std::vector<Case> cases{
      {"nope", std::nullopt, "Path not found: nope"},
      {"t", client::ClientError::path_not_found("/t"), "Path not found: t"},
      {"u", client::ClientError::disconnected(), "Device disconnected"},
  };
  for (const auto& c : cases) {
    if (c.failure) f.client->fail_subscribe(std::string(c.topic), *c.failure);
    auto s = f.hub->subscribe("D1", c.topic, *f.client);
    ASSERT_FALSE(s) << c.topic;
    EXPECT_EQ(s.error().message(), c.text);
    EXPECT_FALSE(f.hub->ref_count(EntryKind::Shared, "D1", c.topic));
  }
}

TEST(SharedStreams, AnEndedStreamClosesItsSubscribersAndTheNextSubscribeReopens) {
  SharedFixture f;
  auto a = f.sub("t");
  f.client->feed("t", frame(1));
  f.client->feed("t", frame(2));
  f.client->end_streams("t");
  // Buffered frames first, then the closed channel: the entry is gone by then.
  EXPECT_EQ(a.receiver.recv_blocking(kWait)->size(), 1U);
  EXPECT_EQ(a.receiver.recv_blocking(kWait)->size(), 2U);
  EXPECT_TRUE(a.receiver.recv_blocking(kWait).error().is_closed());
  EXPECT_FALSE(f.hub->ref_count(EntryKind::Shared, "D1", "t"));
  f.hub->release(a.ref);  // stale: changes nothing

  auto b = f.sub("t");
  EXPECT_EQ(f.client->subscribe_calls("t"), 2U);
  EXPECT_NE(b.stream_id, a.stream_id);
  EXPECT_EQ(f.hub->ref_count(EntryKind::Shared, "D1", "t"), 1U);
}

TEST(SharedStreams, APumpThatLagsKeepsPumping) {
  ScopedCapture cap;
  SharedFixture f;
  f.client->stream_capacity = 4;
  std::vector<base::Bytes> burst;
  for (std::size_t n = 1; n <= 6; ++n) burst.push_back(frame(n));
  f.client->preload("t", std::move(burst));
  auto a = f.sub("t");
  for (std::size_t n = 3; n <= 6; ++n) EXPECT_EQ(a.receiver.recv_blocking(kWait)->size(), n);
  EXPECT_EQ(cap.find("Stream receiver lagged by 2 messages", "kivo_client::stream").size(), 1U);
  f.client->feed("t", frame(7));
  EXPECT_EQ(a.receiver.recv_blocking(kWait)->size(), 7U);
  EXPECT_EQ(f.hub->ref_count(EntryKind::Shared, "D1", "t"), 1U);
}

TEST(SharedStreams, UnregisterClosesEveryChannelOfTheDevice) {
  ScopedCapture cap;
  SharedFixture f;
  // Another device's stream of the same topic stays.
  auto other = std::make_shared<FakeClient>(
      "D2", std::vector<sdk::testing::TableRow>{{"t", 0, 0, kSub, false}});
  f.hub->register_client("D2", 0, std::make_shared<SdkParamStore>("D2", 0, "", ParamTable{}),
                         other);
  auto kept = f.hub->subscribe("D2", "t", *other);
  ASSERT_TRUE(kept) << kept.error().message();
  std::vector<HubSubscription> subs;
  for (auto t : {"t", "u", "v"}) subs.push_back(f.sub(t));
  f.hub->unregister_device("D1");
  EXPECT_EQ(cap.find("unregister_device: device 'D1' removed from hub").size(), 1U);
  EXPECT_EQ(cap.find("unregister_device: aborted stale subscription for").size(), 3U);
  EXPECT_EQ(cap.find("on 'D1' (stream_id=2)").size(), 1U);
  for (auto& s : subs) EXPECT_TRUE(s.receiver.recv_blocking(kWait).error().is_closed());
  EXPECT_EQ(f.client->cancels(3).size(), 3U);
  EXPECT_EQ(f.hub->ref_count(EntryKind::Shared, "D2", "t"), 1U);
  ASSERT_EQ(other->feed("t", frame(2)), 1U);
  auto still = kept->receiver.recv_blocking(kWait);
  ASSERT_TRUE(still) << "the other device's channel was closed";
  EXPECT_EQ(still->size(), 2U);
  f.hub->release(kept->ref);

  cap.clear();
  for (auto& s : subs) f.hub->release(s.ref);
  EXPECT_EQ(cap.find("'D1'").size(), 3U);
  EXPECT_EQ(cap.find("is_virtual_resource: device 'D1' not registered").size(), 3U);
  cap.clear();
  f.hub->unregister_device("D1");
  EXPECT_TRUE(cap.find("'D1'").empty());
}

TEST(SharedStreams, AnUnregisterForAnEarlierConnectionLeavesTheNextOneAlone) {
  SharedFixture f;
  auto earlier = std::make_shared<FakeClient>(
      "D1", std::vector<sdk::testing::TableRow>{{"t", 0, 0, kSub, false}});
  auto s = f.sub("t");
  f.hub->unregister_device("D1", earlier.get());
  EXPECT_EQ(f.hub->ref_count(EntryKind::Shared, "D1", "t"), 1U);
  ASSERT_EQ(f.client->feed("t", frame(4)), 1U);
  EXPECT_EQ(s.receiver.recv_blocking(kWait)->size(), 4U);
  f.hub->unregister_device("D1", f.client.get());
  EXPECT_TRUE(s.receiver.recv_blocking(kWait).error().is_closed());
}

TEST(SharedStreams, AReleaseAfterReRegistrationLeavesTheNewEntryAlone) {
  SharedFixture f;
  auto old = f.sub("t");
  f.hub->unregister_device("D1");
  f.hub->register_client("D1", 0, std::make_shared<SdkParamStore>("D1", 0, "", ParamTable{}),
                         f.client);
  auto fresh = f.sub("t");
  f.hub->release(old.ref);
  EXPECT_EQ(f.hub->ref_count(EntryKind::Shared, "D1", "t"), 1U);
  f.client->feed("t", frame(5));
  EXPECT_EQ(fresh.receiver.recv_blocking(kWait)->size(), 5U);
}

}  // namespace
}  // namespace kivo::sdk::hub
