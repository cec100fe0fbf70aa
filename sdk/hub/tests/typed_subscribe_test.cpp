#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <thread>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/payload/codec.hpp"
#include "sdk/device/device.hpp"
#include "sdk/families/example/example.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/hub/tests/fake_client.hpp"
#include "sdk/hub/tests/relay.hpp"

namespace kivo::sdk {
namespace {

namespace schema = core::schema;
using hub::EntryKind;
using hub::SubscriptionHub;
using testing::FakeClient;
using testing::kGet;
using testing::kSub;
using ::kivo::log::ScopedCapture;

constexpr auto kWait = std::chrono::seconds(10);
/// The example family's kind: its one virtual resource reaches the hub
/// through the installed registry.
constexpr std::uint8_t kExample = kind_code(core::frame::DeviceKind::Example);

/// A device registered with the process-wide hub, as a new SDK handle does.
struct Registered {
  std::shared_ptr<FakeClient> client;
  Device device;

  Registered(std::string sn, std::uint8_t kind, std::vector<sdk::testing::TableRow> table)
      : client(std::make_shared<FakeClient>(sn, std::move(table))),
        device(sn, client, std::make_shared<SdkParamStore>(sn, kind, "", ParamTable{}), nullptr,
               true) {
    families::install_families();  // the families' rows, as the SDK manager installs them
    reregister(kind);
  }
  void reregister(std::uint8_t kind) {
    SubscriptionHub::global()->register_client(device.sn(), kind, device.param_store(), client);
  }
  std::optional<std::size_t> count(EntryKind kind, std::string_view path) const {
    return SubscriptionHub::global()->ref_count(kind, device.sn(), path);
  }
};

base::Bytes u32_frame(std::uint32_t v) {
  std::vector<std::uint8_t> out;
  do {
    out.push_back(static_cast<std::uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
    v >>= 7;
  } while (v != 0);
  return base::Bytes(std::move(out));
}

std::size_t subscribe_lines(const ScopedCapture& cap, std::string_view sn, std::string_view path) {
  const auto want = fmt::format("[{}] SUBSCRIBE {}", sn, path);
  return std::ranges::count_if(cap.records(), [&](const auto& r) {
    return r.target == "kivo_sdk::device" && r.message == want;
  });
}

TEST(TypedSubscribe, ChecksInOrderAfterTheSubscribeLine) {
  Registered d("TS1", 1,
               {{"nosub", 0x0001, 0, kGet, false},
                {"typed", 0x0003, 0, kSub, false}});
  struct Case {
    std::string_view path;
    std::function<SdkResult<void>()> call;
    std::string_view text;
  };
  auto as = [&]<class T>(std::string_view p) {
    return [&d, p]() -> SdkResult<void> {
      auto r = d.device.subscribe<T>(p);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  const std::vector<Case> cases{
      {"/x", as.operator()<std::uint8_t>("/x"),
       "Invalid path format '/x': topic path must not start with '/'. Use "
       "'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'."},
      {"", as.operator()<std::uint8_t>(""), "Invalid path format '': path cannot be empty"},
      {"missing", as.operator()<std::uint8_t>("missing"), "Path not found: missing"},
      {"nosub", as.operator()<std::uint8_t>("nosub"),
       "Access denied for 'nosub': resource does not support SUB operation"},
      {"typed", as.operator()<std::uint8_t>("typed"),
       "Schema mismatch at 'typed': expected 0x0001, got 0x0003"},
      {"calibration.hand_model_path", as.operator()<std::uint8_t>("calibration.hand_model_path"),
       "Internal error: Type mismatch for 'calibration.hand_model_path': expected String, got u8"},
      {"calibration.hand_model_path",
       as.operator()<std::string>("calibration.hand_model_path"),
       "Internal error: Virtual resource 'calibration.hand_model_path' is not subscribable"},
      {"emf_poses", as.operator()<std::vector<float>>("emf_poses"),
       "Internal error: Type mismatch for 'emf_poses': expected EmfPoseArray, got "
       "std::vector<f32>"},
      {"imu_data/palm", as.operator()<schema::TactileFrame>("imu_data/palm"),
       "Internal error: Type mismatch for 'imu_data/palm': expected ImuData, got "
       "kivo_core::schemas::generated::tactile_frame::TactileFrame"},
      {"emf_poses", as.operator()<schema::EmfPoseArray>("emf_poses"),
       "Dependency not met for virtual resource 'emf_poses': missing 'emf_raw_data'"},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto r = c.call();
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(subscribe_lines(cap, "TS1", c.path), 1U) << c.path;
  }
  // A device that never reached the hub routes every path to its own table.
  Device stray("TS-none", std::make_shared<FakeClient>("TS-none"), nullptr, nullptr, true);
  EXPECT_EQ(stray.subscribe<schema::EmfPoseArray>("emf_poses").error().message(),
            "Path not found: emf_poses");
}

TEST(TypedSubscribe, EveryPayloadTypeNamesItselfInTheVirtualMismatch) {
  Registered d("TS2", 1, {});
  for (auto id : schema::ALL_SCHEMA_TYPE_IDS) {
    (void)schema::visit_type_id(id, [&]<class T>(std::type_identity<T>) {
      if constexpr (hub::SubscribablePayload<T>) {
        // "upgrade" carries id 0, which matches no type.
        auto r = d.device.subscribe<T>("upgrade");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  fmt::format("Internal error: Type mismatch for 'upgrade': expected INVALID, got {}",
                              schema::PayloadTraits<T>::display_name));
      }
    });
  }
}

TEST(TypedSubscribe, RealResourcesDecodeInTheirOwnFormat) {
  Registered d("TS3", 0,
               {{"anyid", 0x0000, 0, kSub, false}, {"json", 0x0003, 1, kSub, false}});
  auto any = d.device.subscribe<std::uint32_t>("anyid");
  auto json = d.device.subscribe<std::uint32_t>("json");
  ASSERT_TRUE(any && json);
  EXPECT_EQ(json->payload_format(), 1);
  EXPECT_NE(json->stream_id(), 0);
  EXPECT_EQ(json->device_name(), "TS3");

  d.client->feed("anyid", u32_frame(300));
  d.client->feed("json", base::Bytes::copy_from(std::string_view("42")));
  EXPECT_EQ(any->recv_blocking(kWait), 300U);
  EXPECT_EQ(json->recv_blocking(kWait), 42U);

  d.client->feed("json", base::Bytes::copy_from(std::string_view("\"x\"")));
  d.client->feed("json", base::Bytes::copy_from(std::string_view("7")));
  auto bad = json->recv_blocking(kWait);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Deserialization error: Failed to deserialize u32 from JSON: "))
      << bad.error().message();
  EXPECT_EQ(json->recv_blocking(kWait), 7U);
}

TEST(TypedSubscribe, HandleCloseDropAndTryRecv) {
  Registered d("TS4", 0, {{"t", 0x0003, 0, kSub, false}});
  auto a = *d.device.subscribe<std::uint32_t>("t");
  std::optional<hub::TypedSubscription<std::uint32_t>> b(*d.device.subscribe<std::uint32_t>("t"));
  EXPECT_EQ(d.count(EntryKind::Shared, "t"), 2U);
  EXPECT_EQ(a.try_recv().error().message(), "No data available");

  d.client->feed("t", u32_frame(1));
  b->close();
  b->close();
  EXPECT_EQ(d.count(EntryKind::Shared, "t"), 1U);
  EXPECT_EQ(b->try_recv().error().message(), "Stream closed");
  EXPECT_EQ(b->recv_blocking(kWait).error().message(), "Stream closed");
  b.reset();
  EXPECT_EQ(d.count(EntryKind::Shared, "t"), 1U);
  EXPECT_EQ(a.recv_blocking(kWait), 1U);
  {
    auto dropped = std::move(a);
  }
  EXPECT_FALSE(d.count(EntryKind::Shared, "t"));
  EXPECT_EQ(d.client->cancels(1).size(), 1U);
}

TEST(TypedSubscribe, ASlowHandleLagsAloneAndGoesOnWithTheOldestKept) {
  ScopedCapture cap;
  Registered d("TS5", 0, {{"t", 0x0003, 0, kSub, false}});
  d.client->stream_capacity = 4096;
  auto slow = *d.device.subscribe<std::uint32_t>("t");
  auto fast = *d.device.subscribe<std::uint32_t>("t");
  constexpr std::uint32_t kFrames = 1030;
  std::thread reader([&] {
    // Reads until the last frame, so every frame is in the shared channel.
    for (;;) {
      auto v = fast.recv_blocking(kWait);
      if (!v || *v == kFrames - 1) break;
    }
  });
  for (std::uint32_t i = 0; i < kFrames; ++i) d.client->feed("t", u32_frame(i));
  reader.join();
  cap.clear();
  EXPECT_EQ(slow.try_recv(), 6U);
  const auto lags = cap.find("Subscription for 't' lagged", "kivo_sdk::subscription");
  ASSERT_EQ(lags.size(), 1U);
  EXPECT_EQ(lags[0].message, "Subscription for 't' lagged 6 messages");
  EXPECT_EQ(lags[0].level, ::kivo::log::Level::Warn);
  EXPECT_EQ(slow.try_recv(), 7U);
}

TEST(TypedSubscribe, DisconnectedAfterTheEntryIsGoneAndTheBufferRead) {
  Registered d("TS6", 0, {{"t", 0x0003, 0, kSub, false}});
  auto a = *d.device.subscribe<std::uint32_t>("t");
  d.client->feed("t", u32_frame(1));
  d.client->feed("t", u32_frame(2));
  SubscriptionHub::global()->unregister_device("TS6");
  EXPECT_EQ(a.recv_blocking(kWait), 1U);
  EXPECT_EQ(a.recv_blocking(kWait), 2U);
  EXPECT_EQ(a.recv_blocking(kWait).error().message(), "Device disconnected");
  EXPECT_EQ(a.try_recv().error().message(), "Device disconnected");
}

TEST(TypedSubscribe, AHandleKeptAcrossReRegistration) {
  Registered d("TS7", 0, {{"t", 0x0003, 0, kSub, false}});
  std::optional<hub::TypedSubscription<std::uint32_t>> old(*d.device.subscribe<std::uint32_t>("t"));
  d.reregister(0);  // a new handle for the same device: entries stay
  auto second = *d.device.subscribe<std::uint32_t>("t");
  EXPECT_EQ(d.count(EntryKind::Shared, "t"), 2U);
  SubscriptionHub::global()->unregister_device("TS7");
  d.reregister(0);
  auto fresh = *d.device.subscribe<std::uint32_t>("t");
  old.reset();  // its entry is gone: no effect on the new one
  EXPECT_EQ(d.count(EntryKind::Shared, "t"), 1U);
  d.client->feed("t", u32_frame(9));
  EXPECT_EQ(fresh.recv_blocking(kWait), 9U);
}

TEST(TypedSubscribe, AsyncReceiveIsCancellableWithoutLosingAFrame) {
  Registered d("TS8", 0, {{"t", 0x0003, 0, kSub, false}});
  auto sub = *d.device.subscribe<std::uint32_t>("t");
  auto rt = base::Runtime::multi_thread("hub-test", 2);
  auto waiting = rt->spawn([](hub::TypedSubscription<std::uint32_t>& s) -> asio::awaitable<void> {
    (void)co_await s.recv();
    ADD_FAILURE() << "nothing was sent";
  }(sub));
  waiting.abort();
  ASSERT_TRUE(waiting.join(kWait));
  d.client->feed("t", u32_frame(11));
  EXPECT_EQ(sub.recv_blocking(kWait), 11U);
  d.client->feed("t", u32_frame(12));
  auto got = rt->block_on(sub.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 12U);
}

TEST(TypedSubscribe, ExampleDeviceThroughTheVirtualPipeline) {
  ScopedCapture cap;
  Registered d("EX1", kExample, {{"test_sub", 0, 0, kSub, false}});
  std::optional<hub::TypedSubscription<schema::ExampleOutput>> first(
      *d.device.subscribe<schema::ExampleOutput>("example"));
  std::optional<hub::TypedSubscription<schema::ExampleOutput>> second(
      *d.device.subscribe<schema::ExampleOutput>("example"));
  for (const auto& s : {&*first, &*second}) {
    EXPECT_EQ(s->stream_id(), 0);
    EXPECT_EQ(s->payload_format(), 0);
  }
  EXPECT_EQ(d.client->subscribe_calls("test_sub"), 1U);
  EXPECT_EQ(d.count(EntryKind::Virtual, "example"), 2U);
  EXPECT_EQ(cap.find("Reusing virtual subscription for 'example' on device 'EX1' (ref_count=2)")
                .size(),
            1U);

  d.client->feed("test_sub", base::Bytes(std::vector<std::uint8_t>(1000)));
  EXPECT_EQ(first->recv_blocking(kWait)->message, "EXAMPLE: received 1000 bytes");
  EXPECT_EQ(second->recv_blocking(kWait)->message, "EXAMPLE: received 1000 bytes");

  first.reset();
  EXPECT_TRUE(d.client->cancels().empty());
  second.reset();
  EXPECT_EQ(d.client->cancels(1).size(), 1U);
  EXPECT_FALSE(d.count(EntryKind::Virtual, "example"));
}

TEST(TypedSubscribe, AShadowingRealResourceGoesReal) {
  ScopedCapture cap;
  Registered d("EX2", kExample, {{"example", 0x9001, 0, kSub, false}});
  auto s = d.device.subscribe<schema::ExampleOutput>("example");
  ASSERT_TRUE(s);
  EXPECT_NE(s->stream_id(), 0);
  EXPECT_EQ(cap.find("[EX2] 'example' is provided by the device as a real resource").size(), 1U);
  d.client->feed("example", base::Bytes(families::example::encode_output({"from device"})));
  EXPECT_EQ(s->recv_blocking(kWait)->message, "from device");
}

// --- Global resources ------------------------------------------------------------

constexpr std::uint8_t kGlobalKind = 221;
hub::HandlerSlot g_relay_slot{&hub::testing::relay_factory};
constexpr std::array<hub::ResourceMethod, 1> kStream{hub::ResourceMethod::Sub};
constexpr std::array<std::string_view, 1> kRaw{"raw"};
const std::array<hub::VirtualResourceDescriptor, 2> kGlobalRows{
    hub::VirtualResourceDescriptor{"gtf", kRaw, kStream, &g_relay_slot, 0x8004, false, true,
                                   hub::HandlerRun::Inline},
    hub::VirtualResourceDescriptor{"local", kRaw, kStream, &g_relay_slot, 0x8004, false, false,
                                   hub::HandlerRun::Inline},
};

struct GlobalFixture : ::testing::Test {
  void SetUp() override { hub::testing::replace_table(kGlobalKind, kGlobalRows); }
  void TearDown() override {
    for (const auto& sn : sns) SubscriptionHub::global()->unregister_device(sn);
    hub::testing::restore_table(kGlobalKind);
  }
  Registered& add(std::string sn) {
    sns.push_back(sn);
    return devices.emplace_back(sn, kGlobalKind,
                                std::vector<sdk::testing::TableRow>{{"raw", 0, 0, kSub, false}});
  }
  std::optional<std::size_t> global_count(std::string_view name) const {
    return SubscriptionHub::global()->ref_count(EntryKind::Global, "", name);
  }
  std::vector<std::string> sns;
  std::deque<Registered> devices;
};

TEST_F(GlobalFixture, OneGlobalEntryMergesEveryDevice) {
  ScopedCapture cap;
  auto& g1 = add("GL1");
  auto& g2 = add("GL2");
  auto s = hub::subscribe_virtual_global_typed<schema::FrameTransforms>("gtf");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->device_name(), "__global__");
  EXPECT_EQ(s->stream_id(), 0);
  EXPECT_EQ(s->payload_format(), 0);
  EXPECT_EQ(global_count("gtf"), 1U);
  EXPECT_EQ(g1.count(EntryKind::Virtual, "gtf"), 1U);
  EXPECT_EQ(g2.count(EntryKind::Virtual, "gtf"), 1U);
  EXPECT_EQ(cap.find("Created global virtual subscription for 'gtf' (merged 2 device(s))").size(), 1U);

  auto again = hub::subscribe_virtual_global_typed<schema::FrameTransforms>("gtf");
  EXPECT_EQ(cap.find("Reusing global virtual subscription for 'gtf' (ref_count=2)").size(), 1U);
  g1.client->feed("raw", base::Bytes(std::vector<std::uint8_t>(1)));
  g2.client->feed("raw", base::Bytes(std::vector<std::uint8_t>(2)));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 2; ++i) sizes.push_back(s->raw().recv_blocking(kWait)->size());
  std::ranges::sort(sizes);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2}));
}

TEST_F(GlobalFixture, TypedChecksBeforeTheHub) {
  add("GL3");
  {
    ScopedCapture cap;
    auto r = hub::subscribe_virtual_global_typed<schema::FrameTransforms>("gnone");
    EXPECT_EQ(r.error().message(), "Path not found: gnone");
    EXPECT_EQ(cap.find("subscribe_virtual_global_typed: no connected device provides resource "
                       "'gnone'")
                  .size(),
              1U);
    // A row without the global flag is not a global resource.
    EXPECT_EQ(hub::subscribe_virtual_global_typed<schema::FrameTransforms>("local").error().message(),
              "Path not found: local");
  }
  ScopedCapture cap;
  auto r = hub::subscribe_virtual_global_typed<schema::PointCloud>("gtf");
  EXPECT_EQ(r.error().message(),
            "Internal error: Type mismatch for global 'gtf': expected FrameTransforms, got "
            "kivo_core::schemas::generated::point_cloud::PointCloud");
  EXPECT_TRUE(cap.find("subscribe_virtual_global").empty());
  EXPECT_TRUE(cap.find("Created global virtual subscription").empty());
  EXPECT_FALSE(global_count("gtf"));
}

TEST_F(GlobalFixture, DeviceScopedAndGlobalReleasesStayApart) {
  auto& g1 = add("GL4");
  add("GL5");
  std::optional<hub::TypedSubscription<schema::FrameTransforms>> scoped(
      *g1.device.subscribe<schema::FrameTransforms>("gtf"));
  std::optional<hub::TypedSubscription<schema::FrameTransforms>> global(
      *hub::subscribe_virtual_global_typed<schema::FrameTransforms>("gtf"));
  EXPECT_EQ(g1.count(EntryKind::Virtual, "gtf"), 2U);

  scoped.reset();  // the global entry keeps its reference
  EXPECT_EQ(g1.count(EntryKind::Virtual, "gtf"), 1U);
  EXPECT_EQ(global_count("gtf"), 1U);

  scoped.emplace(*g1.device.subscribe<schema::FrameTransforms>("gtf"));
  global.reset();  // the device-scoped subscriber keeps its entry
  EXPECT_FALSE(global_count("gtf"));
  EXPECT_EQ(g1.count(EntryKind::Virtual, "gtf"), 1U);
  g1.client->feed("raw", base::Bytes(std::vector<std::uint8_t>(3)));
  EXPECT_EQ(scoped->raw().recv_blocking(kWait)->size(), 3U);
}

TEST_F(GlobalFixture, AGlobalEntryEndsWithItsLastSource) {
  auto& g1 = add("GL6");
  auto& g2 = add("GL7");
  auto s = *hub::subscribe_virtual_global_typed<schema::FrameTransforms>("gtf");
  g1.client->end_streams("raw");
  g2.client->end_streams("raw");
  EXPECT_EQ(s.recv_blocking(kWait).error().message(), "Device disconnected");
  EXPECT_FALSE(global_count("gtf"));
  EXPECT_FALSE(g1.count(EntryKind::Virtual, "gtf"));
}

}  // namespace
}  // namespace kivo::sdk
