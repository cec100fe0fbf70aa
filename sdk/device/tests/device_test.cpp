/*
 * Tests how a Device and its static helpers derive kind codes, virtual subscriptions, resource
 * lists and publishers from a fake client's catalogue. Tests that need the subscription hub go
 * through make_device, which installs the families, registers the client with the global hub and
 * builds the Device on the same store. The publisher tests use fake backends that either refuse or
 * hand out a route to a recorder, so a test can tell which check answered and which bytes were
 * sent. Expected error texts are compared in full, which pins the order of the checks.
 */
#include "base/async.hpp"
#include "sdk/device/device.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/tests/fake_backend.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"

namespace kivo::sdk {
namespace {

using device::BackendKind;
using sdk::testing::TableRow;
using testing::FakeClient;
using testing::kGet;
using testing::kPub;
using testing::kSet;
using testing::kSub;

Device make_device(std::shared_ptr<client::DeviceEntry> client, std::uint8_t kind) {
  // The serial is copied out first because the last statement moves `client` into the Device. The
  // hub is given the same client and store before that, so both sides work on the same objects.
  const std::string sn = client->serial_number();
  auto store = std::make_shared<SdkParamStore>(sn, kind, "", ParamTable{});
  families::install_families();  // as the SDK manager does before any device registers
  hub::SubscriptionHub::global()->register_client(sn, kind, store, client);
  return Device(sn, std::move(client), std::move(store), nullptr, true);
}

TEST(DeviceRecord, KindCode) {
  struct Case {
    std::optional<std::uint16_t> type;
    BackendKind backend;
    std::uint8_t code;
  };
  // A declared type wins over the backend kind: 0x0101 gives 1, and 258, which is 0x0102, gives 2
  // even on a Native backend. Without a type, Native alone gives 3 and the other two backends give
  // 0.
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
    std::vector<TableRow> table;
    bool is_virtual;
    std::string_view line;  // expected log line, if any
  };
  // A real resource replaces the virtual one only if it has the SUB bit and declares the virtual
  // output's type, 0x8001. RV2 meets both; RV3 has the bit but type 0x0000, and RV4 has the type
  // but only GET, so both stay virtual and log why. RV5 and RV6 have kinds for which `emf_poses`
  // is not virtual at all.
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
    // Clearing before the device is made ties the count below to this case, whether the line is
    // logged on registration or by the query.
    cap.clear();
    auto d = make_device(std::make_shared<FakeClient>(c.sn, c.table), c.kind);
    EXPECT_EQ(d.is_virtual_subscription("emf_poses"), c.is_virtual) << c.sn;
    if (!c.line.empty()) {
      // Exactly one line is wanted, so a missing explanation and a repeated one both fail.
      EXPECT_EQ(cap.find(c.line, "kivo_sdk::device").size(), 1U) << c.sn;
    }
  }
  // Not registered with the hub at all.
  Device stray("RV-none", std::make_shared<FakeClient>("RV-none"), nullptr, nullptr, true);
  // `stray` skips make_device and has a null store, so the query has to answer false from the
  // missing registration without needing either.
  EXPECT_FALSE(stray.is_virtual_subscription("emf_poses"));
}

TEST(DeviceRecord, ResourcesLeaveOutAdminOnlyAndInternal) {
  auto d = make_device(std::make_shared<FakeClient>(
                           "RES1", std::vector<TableRow>{{"tactile_zones", 0x0102, 0, kSub, false},
                                                                {"admin", 0, 0, kGet, true}}),
                       1);
  // Takes the list as `auto` because the two listings need not share an element type; a `path`
  // member is enough.
  auto has = [](const auto& list, std::string_view p) {
    return std::ranges::any_of(list, [&](const auto& r) { return r.path == p; });
  };
  // The device's own table holds just `tactile_zones` and `admin`, so the other names checked here
  // come from what the installed families add for kind 1. An admin-only row stays out of both
  // listings, while an internal one appears when asked for.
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
  // Only `/imu/rate` survives: `stream` has no GET or SET bit, and `admin` is readable but
  // admin-only. The path comes back dotted with its leading slash gone, and a row with just the
  // GET bit yields the flags true, false.
  EXPECT_EQ(Device::params(client),
            (std::vector<resource::ParamInfo>{{"imu.rate", 0x0003, true, false}}));
  EXPECT_EQ(Device::nodes(client), (std::vector<std::string>{"main"}));

  auto stream = Device::open_stream(client, "stream");
  ASSERT_TRUE(stream);
  auto missing = Device::open_stream(client, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Path not found: nope");
}

// Backends that say which class they are: two classes of one name, told
// apart by their constants, and a class derived from one of them.
struct Composite : client::testing::FakeBackend {
  // backend_class() returns the address of this constant, which is what identifies the class.
  // `Other` carries the same text at another address, so a match by name would wrongly accept it
  // in the test below.
  static constexpr client::BackendClass kBackendClass{"composite"};
  const client::BackendClass* backend_class() const override { return &kBackendClass; }
};
struct Other : client::testing::FakeBackend {
  static constexpr client::BackendClass kBackendClass{"composite"};
  const client::BackendClass* backend_class() const override { return &kBackendClass; }
};
// It inherits backend_class() unchanged and so reports Composite's constant, which is why it is
// found as a Composite.
struct DerivedComposite : Composite {};

/// A backend whose raw publishers go to `recorder` when `raw_publishes` (a
/// device library), else the device link's refusal.
struct RawPublishing : client::testing::FakeBackend {
  explicit RawPublishing(bool raw) : raw_publishes(raw) {}
  client::Result<client::stream::RawPublisher> open_raw_publisher(std::string_view path) override {
    // The qualified call goes straight to the base class's own answer, the refusal text that the
    // last case of RawPublisherChecksComeFirst expects.
    if (!raw_publishes) return DeviceBackend::open_raw_publisher(path);
    // The route gets its own copy of the path, since `path` is only a view into the caller's
    // string. It points at `recorder`, not at this object, so publishes show up in the recorder's
    // calls.
    return client::stream::RawPublisher(client::stream::BackendRoute{std::string(path), recorder});
  }
  bool raw_publishes;
  std::shared_ptr<client::testing::FakeBackend> recorder =
      std::make_shared<client::testing::FakeBackend>();
};

/// A device on `backend` with a publishable and a read-only resource.
client::DeviceEntry native_client(std::shared_ptr<client::DeviceBackend> backend) {
  const TableRow rows[] = {{"joint_command", 0, 0, kPub, false}, {"ro", 0, 0, kGet, false}};
  return client::DeviceEntry("", "N1", {}, std::move(backend), testing::catalogue_of(rows));
}

// Only a backend that says it is of the class comes back as one; a class
// derived from it is one too.
TEST(DeviceRecord, HandlerAsIsTheBackendOfTheClassItSays) {
  struct Case {
    std::shared_ptr<client::DeviceBackend> backend;
    bool found;
  };
  for (const auto& c :
       {Case{std::make_shared<Composite>(), true}, Case{std::make_shared<Other>(), false},
        Case{std::make_shared<DerivedComposite>(), true},
        Case{std::make_shared<client::testing::FakeBackend>(), false}}) {
    auto client = native_client(c.backend);
    // The raw pointer outlives the temporary it is taken from because `c.backend` still owns the
    // object. Comparing addresses shows that the very same backend comes back, not a wrapper
    // around it.
    const client::DeviceBackend* as = Device::handler_as<Composite>(client).get();
    EXPECT_EQ(as, c.found ? c.backend.get() : nullptr);
  }
}

TEST(DeviceRecord, RawPublisherChecksComeFirst) {
  auto refusing = std::make_shared<RawPublishing>(false);
  auto link = native_client(refusing);
  struct Case {
    std::string_view path;
    std::string_view text;
  };
  // The backend refuses every open, so a case that ends in another text was stopped before
  // reaching it. The rows follow the order of the checks: path syntax, lookup, PUB bit, and then
  // the backend's answer.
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
  EXPECT_TRUE(refusing->recorder->calls().empty());

  auto publishing = std::make_shared<RawPublishing>(true);
  auto native = native_client(publishing);
  auto publisher = Device::open_raw_publisher(native, "joint_command");
  ASSERT_TRUE(publisher) << publisher.error().message();
  EXPECT_TRUE(publishing->recorder->calls().empty());  // opening sends nothing
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  ASSERT_TRUE((*publisher)->publish(bytes));
  // The bytes arrive exactly as given: a raw publisher adds no encoding and no length.
  EXPECT_EQ(publishing->recorder->calls(),
            (std::vector<client::testing::FakeBackend::Call>{{"publish", "joint_command", bytes}}));
}

/// A device whose backend opens typed publishers as `opens` says: the
/// network's raw route recording what it sends, a refusal, or (unset) what
/// a device library answers.
enum class Opens { Network, Library, SessionGone };
class OpeningDevice : public testing::FakeDevice {
 public:
  // The base is built before `opens_` is set, so the kind has to be chosen from the parameter.
  // Library and SessionGone both present themselves as Native.
  explicit OpeningDevice(Opens opens)
      : FakeDevice(opens == Opens::Network ? BackendKind::Zenoh : BackendKind::Native),
        opens_(opens) {}
  std::shared_ptr<client::testing::FakeBackend> backend =
      std::make_shared<client::testing::FakeBackend>();
  client::Result<client::stream::PublishRoute> open_publish(
      const client::ResourceRef& resource) override {
    switch (opens_) {
      case Opens::Network:
        return client::stream::RawPublisher(
            client::stream::BackendRoute{std::string(resource.path), backend});
      case Opens::Library:
        return FakeDevice::open_publish(resource);
      // Leaves the switch for the session error below, which also gives the function a return
      // value on every path.
      case Opens::SessionGone:
        break;
    }
    return std::unexpected(client::ClientError::session(client::SessionError::not_established()));
  }

 private:
  Opens opens_;
};
class NetworkClient : public testing::FakeClientOf<OpeningDevice> {
 public:
  NetworkClient(Opens opens, std::vector<TableRow> table)
      : FakeClientOf("Z1", table, std::nullopt, std::make_shared<OpeningDevice>(opens)),
        backend(fake().backend) {}
  // A reference to the fake device's own member, so a test reads the same recorder that
  // open_publish puts into its routes. It can be bound in the initialiser list because the base,
  // which is given the device, is constructed first.
  std::shared_ptr<client::testing::FakeBackend>& backend;
};

// The third column picks the encoding: 0 postcard, 1 JSON, 2 little-endian bytes. `rate` and
// `json_rate` share a type and differ only in that column, and `ro` lacks the PUB bit.
const std::vector<TableRow> kPublishTable{
    {"cmd", 0, 0, kPub, false},          {"rate", 0x0002, 0, kPub, false},
    {"ro", 0x0002, 0, kGet, false},      {"le_joint", 0x013a, 2, kPub, false},
    {"json_rate", 0x0002, 1, kPub, false},
};

TEST(DeviceRecord, NetworkTypedPublisherOpensNothingAndSendsEncodedSamples) {
  ::kivo::log::ScopedCapture cap("info");
  auto client = std::make_shared<NetworkClient>(Opens::Network, kPublishTable);
  auto d = make_device(client, 0);
  auto rate = d.open_publisher<std::uint16_t>("rate");
  ASSERT_TRUE(rate) << rate.error().message();
  // No stream is opened for a publisher on the network route, so the id stays 0 and the client
  // counts no open stream for the path.
  EXPECT_EQ(rate->stream_id(), 0);
  EXPECT_TRUE(client->backend->calls().empty());
  EXPECT_EQ(client->open_streams("rate"), 0u);
  EXPECT_EQ(cap.find("[Z1] PUBLISH rate", "kivo_sdk::device").size(), 1u);

  // Postcard writes 300 as a varint: the low seven bits, 0x2c, with the continuation bit set give
  // 0xac, and the remaining 2 follows as 0x02.
  ASSERT_TRUE(rate->send_blocking(300));
  auto sent = base::block_on(rate->send(2));
  // There are two layers to check: the outer one says that the coroutine ran to its end, the inner
  // one is the result of the send.
  ASSERT_TRUE(sent && *sent);
  auto json = d.open_publisher<std::uint16_t>("json_rate");
  ASSERT_TRUE(json);
  ASSERT_TRUE(json->send_blocking(17));
  // A record resource in little-endian bytes opens, but no record has that
  // form; a byte vector goes out as it is on any such resource.
  auto joint = d.open_publisher<core::schema::JointCommand>("le_joint");
  ASSERT_TRUE(joint) << joint.error().message();
  auto refused = joint->send_blocking(core::schema::JointCommand{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Serialization error");
  auto bytes = d.open_publisher<std::vector<std::uint8_t>>("le_joint");
  ASSERT_TRUE(bytes) << bytes.error().message();
  const std::vector<std::uint8_t> big(70000, 0x5a);  // one sample: the network has no fragments
  ASSERT_TRUE(bytes->send_blocking(big));
  using Call = client::testing::FakeBackend::Call;
  // Four puts in sending order. The refused record left no entry, so encoding fails before
  // anything reaches the route.
  EXPECT_EQ(client->backend->calls(),
            (std::vector<Call>{{"publish", "rate", {0xac, 0x02}},
                               {"publish", "rate", {0x02}},
                               {"publish", "json_rate", {'1', '7'}},
                               {"publish", "le_joint", big}}));

  // Closed: refused with nothing put; closing again is a no-op.
  ASSERT_TRUE(rate->close());
  ASSERT_TRUE(rate->close());
  auto after = rate->send_blocking(1);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Device disconnected");
  auto after_async = base::block_on(rate->send(1));
  // The coroutine itself still completes after a close; the refusal sits in the inner result.
  ASSERT_TRUE(after_async);
  ASSERT_FALSE(*after_async);
  EXPECT_EQ(after_async->error().message(), "Device disconnected");
  EXPECT_EQ(client->backend->calls().size(), 4u);
}

TEST(DeviceRecord, TypedPublisherChecksInOrderThenTheBackend) {
  struct Case {
    Opens opens;
    std::string_view path;
    std::string_view text;
  };
  // Each row passes the checks that stop the rows above it. `le_joint` is publishable but declares
  // 0x013a where uint16 needs 0x0002, and `rate` matches on every count, so only there does the
  // backend's answer show.
  const std::vector<Case> cases{
      {Opens::Library, "/cmd",
       "Invalid path format '/cmd': topic path must not start with '/'. Use "
       "'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'."},
      {Opens::Library, "", "Invalid path format '': path cannot be empty"},
      {Opens::Library, "nope", "Path not found: nope"},
      {Opens::Library, "ro", "Access denied for 'ro': resource does not support PUB operation"},
      {Opens::Library, "le_joint", "Schema mismatch at 'le_joint': expected 0x0002, got 0x013a"},
      {Opens::Library, "rate",
       "Internal error: Protocol error: Typed publish not supported on CppNative backend, use "
       "publish_raw() instead"},
      // A device-link device the device client no longer holds.
      {Opens::SessionGone, "rate", "Internal error: Session error: Session not established"},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<NetworkClient>(c.opens, kPublishTable);
    auto d = make_device(client, 0);
    auto r = d.open_publisher<std::uint16_t>(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.text);
    // Holds for the backend refusals too: a failed open must leave nothing published.
    EXPECT_TRUE(client->backend->calls().empty());
  }
}

}  // namespace
}  // namespace kivo::sdk
