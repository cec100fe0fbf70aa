#include "sdk/device/device.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "sdk/hub/hub.hpp"
#include "client/tests/fake_backend.hpp"
#include "sdk/hub/tests/fake_client.hpp"

namespace kivo::sdk {
namespace {

using device::BackendKind;
using device::CapabilityEntry;
using testing::FakeClient;
using testing::kGet;
using testing::kPub;
using testing::kSet;
using testing::kSub;

Device make_device(std::shared_ptr<FakeClient> client, std::uint8_t kind) {
  const std::string sn = client->serial_number();
  auto store = std::make_shared<SdkParamStore>(sn, kind, "", toml::table{});
  hub::SubscriptionHub::global()->register_client(sn, kind, store, client);
  return Device(sn, std::move(client), std::move(store), nullptr, true);
}

TEST(DeviceRecord, KindCode) {
  struct Case {
    std::optional<std::uint16_t> type;
    BackendKind backend;
    std::uint8_t code;
  };
  for (const auto& c : {Case{0x0101, BackendKind::DeviceLink, 1},
                        Case{std::nullopt, BackendKind::Native, 3},
                        Case{std::nullopt, BackendKind::Zenoh, 0},
                        Case{std::nullopt, BackendKind::DeviceLink, 0},
                        Case{258, BackendKind::Native, 2}}) {
    FakeClient client("K", {}, c.type, c.backend);
    EXPECT_EQ(Device::device_kind_code(client), c.code);
  }
}

TEST(DeviceRecord, VirtualRoutingAndShadowing) {
  ::kivo::log::ScopedCapture cap;
  struct Case {
    std::string sn;
    std::uint8_t kind;
    std::vector<CapabilityEntry> table;
    bool is_virtual;
    std::string_view line;  // expected log line, if any
  };
  const std::vector<Case> cases{
      {"RV1", 1, {}, true, ""},
      {"RV2", 1, {{"emf_poses", 0x8001, 0, kSub, false}}, false,
       "[RV2] 'emf_poses' is provided by the device as a real resource; subscribing to it instead "
       "of the virtual pipeline"},
      {"RV3", 1, {{"emf_poses", 0x0000, 0, kSub, false}}, true,
       "[RV3] device provides real resource 'emf_poses' but it cannot shadow the virtual "
       "definition (can_sub=true, schema_id=0x0000, virtual output 0x8001); keeping virtual "
       "subscription"},
      {"RV4", 1, {{"emf_poses", 0x8001, 0, kGet, false}}, true, "(can_sub=false, schema_id=0x8001"},
      {"RV5", 0, {}, false, ""},
      {"RV6", 3, {}, false, ""},
  };
  for (const auto& c : cases) {
    cap.clear();
    auto d = make_device(std::make_shared<FakeClient>(c.sn, c.table), c.kind);
    EXPECT_EQ(d.is_virtual_subscription("emf_poses"), c.is_virtual) << c.sn;
    if (!c.line.empty()) {
      EXPECT_EQ(cap.find(c.line, "kivo_sdk::device").size(), 1U) << c.sn;
    }
  }
  // Not registered with the hub at all.
  Device stray("RV-none", std::make_shared<FakeClient>("RV-none"), nullptr, nullptr, true);
  EXPECT_FALSE(stray.is_virtual_subscription("emf_poses"));
}

TEST(DeviceRecord, ResourcesLeaveOutAdminOnlyAndInternal) {
  auto d = make_device(std::make_shared<FakeClient>(
                           "RES1", std::vector<CapabilityEntry>{{"tactile_zones", 0x0102, 0, kSub, false},
                                                                {"admin", 0, 0, kGet, true}}),
                       1);
  auto has = [](const auto& list, std::string_view p) {
    return std::ranges::any_of(list, [&](const auto& r) { return r.path == p; });
  };
  const auto plain = d.resources();
  const auto internal = d.resources_with_internal();
  EXPECT_FALSE(has(plain, "admin"));
  EXPECT_FALSE(has(internal, "admin"));
  EXPECT_FALSE(has(plain, "tactile_zones_cache"));
  EXPECT_TRUE(has(internal, "tactile_zones_cache"));
  EXPECT_TRUE(has(plain, "calibration.hand_model_path"));
  EXPECT_FALSE(has(plain, "emf_poses"));  // its dependencies are missing
}

TEST(DeviceRecord, ParamsNodesAndStreams) {
  FakeClient client("P1", {{"/imu/rate", 0x0003, 0, kGet, false},
                           {"stream", 0, 0, kSub, false},
                           {"admin", 0, 0, kGet, true}});
  EXPECT_EQ(Device::params(client),
            (std::vector<device::ParamInfo>{{"imu.rate", 0x0003, true, false}}));
  EXPECT_EQ(Device::nodes(client), (std::vector<std::string>{"main"}));

  auto stream = Device::open_stream(client, "stream");
  ASSERT_TRUE(stream);
  auto missing = Device::open_stream(client, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Path not found: nope");
}

struct Composite : device::NativeHandler {};
struct Other : device::NativeHandler {};
struct DerivedComposite : Composite {};

class NativeClient : public FakeClient {
 public:
  std::shared_ptr<client::testing::FakeBackend> backend =
      std::make_shared<client::testing::FakeBackend>();
  client::Result<std::unique_ptr<device::RawPublisherOps>> open_raw_publisher(
      std::string_view path) override {
    return std::make_unique<device::ClientRawPublisher>(
        client::stream::RawPublisher(client::stream::BackendRoute{std::string(path), backend}));
  }

  NativeClient(BackendKind kind, std::shared_ptr<device::NativeHandler> handler)
      : FakeClient("N1", {{"joint_command", 0, 0, kPub, false}, {"ro", 0, 0, kGet, false}},
                   std::nullopt, kind),
        handler_(std::move(handler)) {}
  std::shared_ptr<device::NativeHandler> native_handler() const override { return handler_; }

 private:
  std::shared_ptr<device::NativeHandler> handler_;
};

TEST(DeviceRecord, HandlerAsIsAnExactDowncastOnTheNativeBackend) {
  struct Case {
    BackendKind kind;
    std::shared_ptr<device::NativeHandler> handler;
    bool found;
  };
  for (const auto& c : {Case{BackendKind::Native, std::make_shared<Composite>(), true},
                        Case{BackendKind::Native, std::make_shared<Other>(), false},
                        Case{BackendKind::Native, std::make_shared<DerivedComposite>(), false},
                        Case{BackendKind::Native, nullptr, false},
                        Case{BackendKind::DeviceLink, std::make_shared<Composite>(), false},
                        Case{BackendKind::Zenoh, std::make_shared<Composite>(), false}}) {
    NativeClient client(c.kind, c.handler);
    EXPECT_EQ(Device::handler_as<Composite>(client) != nullptr, c.found);
  }
}

TEST(DeviceRecord, RawPublisherChecksComeFirst) {
  NativeClient link(BackendKind::DeviceLink, nullptr);
  struct Case {
    std::string_view path;
    std::string_view text;
  };
  for (const auto& c : {
           Case{"/joint_command",
                "Invalid path format '/joint_command': topic path must not start with '/'. Use "
                "'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'."},
           Case{"nope", "Path not found: nope"},
           Case{"ro", "Access denied for 'ro': resource does not support PUB operation"},
           Case{"joint_command",
                "Internal error: Protocol error: publish_raw only supported on Zenoh backend"},
       }) {
    auto r = Device::open_raw_publisher(link, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_TRUE(link.backend->calls().empty());

  NativeClient native(BackendKind::Native, nullptr);
  auto publisher = Device::open_raw_publisher(native, "joint_command");
  ASSERT_TRUE(publisher) << publisher.error().message();
  EXPECT_TRUE(native.backend->calls().empty());  // opening sends nothing
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  ASSERT_TRUE((*publisher)->publish(bytes));
  EXPECT_EQ(native.backend->calls(), (std::vector<client::testing::FakeBackend::Call>{
                                         {"publish", "joint_command", bytes}}));
}

}  // namespace
}  // namespace kivo::sdk
