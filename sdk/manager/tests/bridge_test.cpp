// The device bridge of a direct connection: the manager holds the simulated
// device over loopback UDP and serves it on the shared session; a second
// session reads it as another process would. Each test runs in a network
// namespace of its own (multicast scouting).
#include "client/zenoh/bridge.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "client/presence/keys.hpp"
#include "client/tests/sim_process.hpp"
#include "client/zenoh/capability.hpp"
#include "client/zenoh/network_config.hpp"
#include "client/zenoh/proxy.hpp"
#include "sdk/manager/client_port.hpp"
#include "sdk/manager/tests/fakes.hpp"
#include "sdk/manager/tests/manager_probe.hpp"
#include "sdk/manager/tests/sdk_node.hpp"
#include "zenoh/tests/netns.hpp"

namespace kivo::sdk::testing {
namespace {

using namespace std::chrono_literals;
using kivo::testing::eventually;

constexpr const char* kSn = "EXMP-SIM-0001";
constexpr const char* kKey = "EXMP-SIM-0001";
constexpr std::string_view kBridgeTarget = "kivo_client::zenoh::bridge";

ConnectOptions bridge_options() {
  ConnectOptions o;
  o.auto_time_sync_interval_ms = std::nullopt;
  return o;
}

/// A session of another node on the namespace's loopback, found by scouting.
std::shared_ptr<kz::Session> reader() {
  // The base configuration every SDK session uses (lowlatency among it).
  auto cfg = client::session::base_config();
  EXPECT_TRUE(cfg);
  EXPECT_TRUE(cfg->insert_json5("mode", "\"peer\""));
  EXPECT_TRUE(cfg->insert_json5("listen/endpoints", R"(["tcp/127.0.0.1:0"])"));
  auto s = kz::Session::open_blocking(std::move(*cfg));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

std::size_t alive_tokens(kz::Session& s) {
  auto replies = s.liveliness().get(client::zenoh_key::alive_key(kKey), 2s);
  std::size_t n = 0;
  while (replies && replies->receiver().recv_blocking()) ++n;
  return n;
}

/// The first reply to `selector`: its payload, and whether it was a sample.
std::pair<bool, std::string> ask(kz::Session& s, const std::string& selector,
                                 std::optional<base::Bytes> payload = std::nullopt) {
  auto replies = s.get(selector, std::move(payload), 5s);
  EXPECT_TRUE(replies);
  if (!replies) return {false, ""};
  auto reply = replies->receiver().recv_blocking();
  EXPECT_TRUE(reply) << selector;
  if (!reply) return {false, ""};
  if (reply->is_ok()) return {true, std::string(reply->sample().payload.as_string_view())};
  return {false, std::string(reply->error().payload.as_string_view())};
}

struct BridgeRig {
  TempHome home;
  client::testing::SimProcess sim{{"--kind", "example"}};
  std::shared_ptr<client::DeviceManager> devices = std::make_shared<client::DeviceManager>();
  std::shared_ptr<SdkManager> manager = SdkManager::create(
      ManagerPorts{std::make_shared<DeviceManagerPort>(devices), std::make_shared<FakeDiscovery>(),
                   nullptr, nullptr, nullptr, nullptr});
};

// Streams follow the subscribers: none, so the device was never asked; one
// subscriber starts the device stream, a value too large for one message
// is dropped with a warning, and the last subscriber's end stops it.
void expect_stream_follows_subscribers(BridgeRig& rig, kz::Session& b,
                                       ::kivo::log::ScopedCapture& cap) {
  EXPECT_EQ(rig.sim.requests(0x32), 0);
  EXPECT_EQ(cap.find("waiting for subscribers", kBridgeTarget).size(), 1u);
  {
    auto sub = b.declare_subscriber(client::zenoh_key::resource_key(kKey, "counter"));
    ASSERT_TRUE(sub);
    for (int i = 0; i < 3; ++i) {
      auto frame = sub->receiver().recv_blocking(10s);
      ASSERT_TRUE(frame) << "frame " << i;
      EXPECT_FALSE(frame->payload.empty());
    }
    EXPECT_EQ(rig.sim.requests(0x32), 1);
    // A value too large for one lowlatency message: the put is refused, the
    // bridge warns and drops that frame, and the stream task goes on.
    auto pushed = rig.sim.command(
        fmt::format(R"({{"cmd":"push","path":"counter","hex":"{}"}})", std::string(131072, 'a')));
    ASSERT_NE(pushed.find("\"frames\""), std::string::npos) << pushed;
    const std::string too_large =
        "Zenoh publish error for " + client::zenoh_key::resource_key(kKey, "counter") +
        ": message too large";
    ASSERT_TRUE(eventually([&] { return !cap.find(too_large, kBridgeTarget).empty(); }));
    auto warnings = cap.find(too_large, kBridgeTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, ::kivo::log::Level::Warn);
    // Frames queued before the warning may precede the later ones.
    while (sub->receiver().try_recv()) {
    }
    for (int later = 0; later < 5; ++later) {
      auto frame = sub->receiver().recv_blocking(10s);
      ASSERT_TRUE(frame) << "after the large value";
      EXPECT_LT(frame->payload.size(), 65536u);
    }
  }
  ASSERT_TRUE(eventually([&] {
    return !cap.find("No Zenoh subscribers for " + client::zenoh_key::resource_key(kKey, "counter"))
                .empty();
  }));
  ASSERT_TRUE(eventually([&] { return rig.sim.requests(0x34) == 1; }));
}

// The disconnect stops the bridge: "offline", then the token goes. The
// put reaches the subscriber only once the bridge's node knows of it.
void expect_disconnect_stops_bridge(BridgeRig& rig, kz::Session& b,
                                    ::kivo::log::ScopedCapture& cap) {
  auto status = b.declare_subscriber(client::manager::status_key(kKey));
  ASSERT_TRUE(status);
  {
    auto shared = client::ZenohSession::cell().current();
    ASSERT_TRUE(shared);
    auto probe = shared->declare_publisher(client::manager::status_key(kKey));
    ASSERT_TRUE(probe);
    ASSERT_TRUE(eventually([&] { return probe->matching_status(); }));
  }
  ASSERT_TRUE(rig.manager->disconnect("ex"));
  auto last = status->receiver().recv_blocking(5s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload.as_string_view(), "offline");
  EXPECT_EQ(cap.find("DeviceBridge for 'ex' stopped gracefully").size(), 1u);
  EXPECT_TRUE(cap.find("did not complete within 2s").empty());
  EXPECT_TRUE(eventually([&] { return alive_tokens(b) == 0; }));
}

TEST(ManagerBridge, ServesTheDirectDeviceToOtherNodesUntilDisconnect) {
  KZ_IN_NETNS();
  ::kivo::log::ScopedCapture cap;
  BridgeRig rig;
  ASSERT_TRUE(rig.sim.ok());
  auto device = rig.manager->connect(AddressTarget{rig.sim.address()}, "ex", bridge_options());
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE(eventually([&] { return !cap.find("Auto-started DeviceBridge for 'ex'").empty(); }));
  auto entry = rig.devices->device("ex");
  ASSERT_TRUE(entry);
  const auto resources = entry->resource_list();
  std::size_t tasks = 1;
  std::set<std::string> paths;
  for (const auto& r : resources) {
    paths.insert(r.path);
    if (r.access & client::access::kSubscribe) ++tasks;
    if (r.access & (client::access::kGet | client::access::kSet | client::access::kExecute)) {
      ++tasks;
    }
  }
  EXPECT_EQ(cap.find(fmt::format("Bridge started: {} resources exposed ({} tasks)",
                                 resources.size(), tasks),
                     kBridgeTarget)
                .size(),
            1u);

  auto b = reader();
  ASSERT_TRUE(b);
  ASSERT_TRUE(eventually([&] { return alive_tokens(*b) == 1; }));
  const std::string cap_key = client::proxy::capability_key(kKey);

  // The bare query: the full document.
  auto [json_ok, json] = ask(*b, cap_key);
  ASSERT_TRUE(json_ok) << json;
  EXPECT_EQ(json.find("uptime_s"), std::string::npos);
  EXPECT_EQ(json.find("\"flag\""), std::string::npos);
  auto doc = client::capability::parse_capability_response(json);
  ASSERT_TRUE(doc) << doc.error().text;
  EXPECT_EQ(doc->serial_number, kSn);
  ASSERT_EQ(doc->resources.size(), resources.size());
  for (const auto& r : doc->resources) EXPECT_EQ(r.serde_format, "postcard") << r.path;
  auto [summary_ok, summary_text] = ask(*b, cap_key + "?kind=summary");
  ASSERT_TRUE(summary_ok);
  auto summary = client::capability::parse_capability_response(summary_text);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->flag, 2);
  EXPECT_TRUE(summary->resources.empty() && summary->nodes.empty());

  // Another node's network connect builds the same catalogue from the pages.
  auto rt = base::Runtime::multi_thread("bridge-reader", 2);
  auto negotiated = client::manager::negotiate_zenoh_capability(*rt, b, kKey, [](auto) {});
  ASSERT_TRUE(negotiated) << negotiated.error().message();
  std::set<std::string> remote;
  for (const auto& r : negotiated->capability.resources()) remote.insert(r.path);
  EXPECT_EQ(remote, paths);

  // So does a device manager of its own, connecting by serial number.
  auto other = std::make_shared<client::DeviceManager>();
  auto remote_entry = other->connect_zenoh_by_sn("remote", kKey);
  ASSERT_TRUE(remote_entry) << remote_entry.error().message();
  std::set<std::string> by_sn;
  for (const auto& r : (*remote_entry)->resource_list()) by_sn.insert(r.path);
  EXPECT_EQ(by_sn, paths);

  // GETs read the device; writes are refused.
  auto direct = client::DeviceManager::get_raw(*entry, "message");
  ASSERT_TRUE(direct) << direct.error().message();
  auto [get_ok, got] = ask(*b, client::zenoh_key::resource_key(kKey, "message"));
  EXPECT_TRUE(get_ok) << got;
  EXPECT_EQ(got, std::string(direct->begin(), direct->end()));
  auto through = client::DeviceManager::get_raw(**remote_entry, "message");
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_EQ(*through, *direct);
  auto write = client::DeviceManager::set_raw(**remote_entry, "message", *direct);
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().message().find(client::bridge::kSingleWriterText), std::string::npos)
      << write.error().message();
  EXPECT_TRUE(other->disconnect("remote"));
  auto [set_ok, refused] =
      ask(*b, client::zenoh_key::resource_key(kKey, "message"), base::Bytes::copy_from("x"));
  EXPECT_FALSE(set_ok);
  EXPECT_EQ(refused, client::bridge::kSingleWriterText);

  ASSERT_NO_FATAL_FAILURE(expect_stream_follows_subscribers(rig, *b, cap));

  ASSERT_NO_FATAL_FAILURE(expect_disconnect_stops_bridge(rig, *b, cap));
  b->close_blocking();
}

TEST(ManagerBridge, AnotherProcessConnectsThroughTheBridgeBySerialNumber) {
  KZ_IN_NETNS();
  TempHome home;
  client::testing::SimProcess sim{{"--kind", "example"}};
  ASSERT_TRUE(sim.ok());
  SdkNode a;
  ASSERT_TRUE(a.ok());
  auto held = a.run({{"op", "connect"}, {"name", "ex"}, {"address", sim.address()}});
  ASSERT_TRUE(held["ok"]) << held.dump();

  // This process finds no device nearby and reaches it through A's bridge.
  std::shared_ptr<client::DeviceManager> devices = std::make_shared<client::DeviceManager>();
  auto manager = SdkManager::create(ManagerPorts{std::make_shared<DeviceManagerPort>(devices),
                                                 std::make_shared<FakeDiscovery>(), nullptr,
                                                 nullptr, nullptr, nullptr});
  auto device = manager->connect(SnTarget{kSn}, "remote", bridge_options());
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ(device->client()->kind(), device::BackendKind::Zenoh);
  auto entry = devices->device("remote");
  ASSERT_TRUE(entry);
  std::set<std::string> remote, direct;
  for (const auto& r : entry->resource_list()) remote.insert(r.path);
  for (const auto& p : held["resources"]) direct.insert(p.get<std::string>());
  EXPECT_EQ(remote, direct);

  auto value = client::DeviceManager::get_raw(*entry, "message");
  ASSERT_TRUE(value) << value.error().message();
  auto at_a = a.run({{"op", "get"}, {"name", "ex"}, {"path", "message"}});
  ASSERT_TRUE(at_a["ok"]);
  std::string hex;
  for (auto b : *value) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, at_a["hex"].get<std::string>());
  auto write = client::DeviceManager::set_raw(*entry, "message", *value);
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().message().find("Only one writer allowed"), std::string::npos);

  auto stream = client::DeviceManager::subscribe_raw(*entry, "counter");
  ASSERT_TRUE(stream) << stream.error().message();
  int frames = 0;
  ASSERT_TRUE(eventually([&] {
    while (stream->try_recv()) ++frames;
    return frames >= 3;
  }));

  // A's disconnect takes the bridge off the network.
  auto shared = client::ZenohSession::cell().current();
  ASSERT_TRUE(shared);
  auto gone = a.run({{"op", "disconnect"}, {"name", "ex"}});
  EXPECT_TRUE(gone["ok"]);
  EXPECT_TRUE(logged(gone, "DeviceBridge for 'ex' stopped gracefully")) << gone["logs"].dump();
  EXPECT_FALSE(logged(gone, "did not complete within 2s"));
  EXPECT_TRUE(eventually([&] { return alive_tokens(*shared) == 0; }));
  EXPECT_TRUE(a.run({{"op", "exit"}})["ok"]);
  EXPECT_TRUE(manager->disconnect("remote"));
}

}  // namespace
}  // namespace kivo::sdk::testing
