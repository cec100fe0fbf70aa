// The device bridge's services over loopback, with a device stand-in whose
// answers the test controls: GETs, refusals, the key check and the stop.
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "client/backend.hpp"
#include "client/manager/device_entry.hpp"
#include "client/presence/keys.hpp"
#include "client/zenoh/bridge.hpp"
#include "client/zenoh/capability.hpp"
#include "client/zenoh/proxy.hpp"
#include "zenoh/tests/nodes.hpp"

namespace kivo::client {
namespace {

using namespace std::chrono_literals;
using kivo::testing::eventually;

// Log searches in these tests pass this target, so the expected counts concern the bridge's own
// lines.
constexpr std::string_view kTarget = "kivo_client::zenoh::bridge";

/// A device whose GETs of "slow/…" return only once two of them are in the
/// device at the same time (or after 5 s, as a timeout): they complete only
/// when the runtime serves them in parallel.
class SlowDevice final : public DeviceBackend {
 public:
  explicit SlowDevice(base::Runtime& rt) : rt_(rt) {}
  BackendKind kind() const override { return BackendKind::Native; }
  // Answers depend on the path alone: "silent" times out, "slow/…" waits for company, and anything
  // else returns at once. A success carries the path itself as payload, so a test can tell which
  // resource replied.
  Result<std::vector<std::uint8_t>> get(const ResourceRef& r) override {
    if (r.path == "silent") return std::unexpected(ClientError::operation_timeout());
    if (r.path.starts_with("slow/")) {
      std::unique_lock lock(mutex_);
      // The count is not lowered again. Once two slow GETs have come in, a later one finds the
      // condition already met and returns at once, so the proof of parallel service holds for the
      // first pair of a device only.
      ++inside_;
      cv_.notify_all();
      // The wait releases the mutex, which lets the second GET in to raise the count. It returns
      // false only if the count is still below 2 after the timeout.
      if (!cv_.wait_for(lock, 5s, [&] { return inside_ >= 2; })) {
        return std::unexpected(ClientError::protocol("alone in the device"));
      }
    }
    return std::vector<std::uint8_t>(r.path.begin(), r.path.end());
  }
  // Writes succeed here, so a refused write seen by a test must come from the bridge and not from
  // the device.
  Result<void> set(const ResourceRef&, std::span<const std::uint8_t>) override { return {}; }
  Result<stream::DeviceStream> subscribe(const ResourceRef&) override {
    return std::unexpected(ClientError::unsupported("no streams"));
  }
  Result<void> disconnect() override { return {}; }
  bool is_connected() const override { return true; }
  base::Runtime* runtime() const override { return &rt_; }

 private:
  base::Runtime& rt_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int inside_ = 0;
};

CapabilityEntry resource(std::string path, std::uint8_t access) {
  CapabilityEntry e;
  e.path = std::move(path);
  e.schema_type_id = 5;
  e.access = access;
  return e;
}

class BridgeServiceTest : public ::testing::Test {
 protected:
  // One resource for each way the bridge may expose it: GET only, GET with stream, write only and
  // publish only. The serial number is the one part that varies, because the bridge derives its
  // key from it.
  std::shared_ptr<DeviceEntry> device(std::string sn) {
    Capability catalogue;
    catalogue.add_resource(resource("slow/a", access::kGet));
    catalogue.add_resource(resource("slow/b", access::kGet | access::kSubscribe));
    catalogue.add_resource(resource("silent", access::kGet));
    catalogue.add_resource(resource("cmd", access::kSet));
    catalogue.add_resource(resource("out", access::kPublish));
    return std::make_shared<DeviceEntry>("dev", std::move(sn), DiscoveredDevice{},
                                         std::make_shared<SlowDevice>(*rt), std::move(catalogue));
  }

  // Counts the liveliness tokens seen from the second node. A query that could not be sent counts
  // as 0, and the loop ends when the reply channel gives nothing more.
  std::size_t alive(std::string_view key) {
    auto replies = b->liveliness().get(key, 2s);
    std::size_t n = 0;
    while (replies && replies->receiver().recv_blocking()) ++n;
    return n;
  }

  /// The first reply: its payload, and whether it was a sample.
  std::pair<bool, std::string> ask(const std::string& selector,
                                   std::optional<base::Bytes> payload = std::nullopt) {
    // The limit is longer than the 5 s a lone slow GET spends in the device, so that failure
    // arrives as the device's error text and not as "no reply".
    auto replies = b->get(selector, std::move(payload), 10s);
    if (!replies) return {false, "get refused"};
    auto reply = replies->receiver().recv_blocking();
    if (!reply) return {false, "no reply"};
    if (reply->is_ok()) return {true, std::string(reply->sample().payload.as_string_view())};
    return {false, std::string(reply->error().payload.as_string_view())};
  }

  // Declared first, so it captures before the runtime and the sessions exist and is destroyed
  // after them.
  log::ScopedCapture cap;
  // The device's runtime: two workers, as a device link gets.
  std::unique_ptr<base::Runtime> rt = base::Runtime::multi_thread("bridge-dev", 2);
  // Port 0 lets the system pick a free port. The second node connects to the locator this one
  // reports, so this member must be initialised first.
  std::shared_ptr<kz::Session> a = kz::test::open_node("peer", R"(["tcp/127.0.0.1:0"])", "[]");
  std::shared_ptr<kz::Session> b =
      kz::test::open_node("peer", "[]", fmt::format(R"(["{}"])", a->locators().at(0)));
};

TEST_F(BridgeServiceTest, AnswersGetsRefusesWritesAndLeavesCleanly) {
  auto status = b->declare_subscriber("kivo/HND_7/@status");
  ASSERT_TRUE(status);
  {
    // The subscription has reached the bridge's node before "online" goes.
    auto probe = a->declare_publisher("kivo/HND_7/@status");
    ASSERT_TRUE(probe);
    // A matching status on this side shows that the subscription made on the other node is known
    // here. Without the wait, "online" could be published before anyone listens.
    ASSERT_TRUE(eventually([&] { return probe->matching_status(); }));
  }
  auto bridge = DeviceBridge::start(*rt, a, device("HND.7"));
  ASSERT_TRUE(bridge) << bridge.error().message();
  // The dot of the serial number becomes an underscore in the key: "HND.7" gives "HND_7".
  EXPECT_EQ(bridge->key(), "HND_7");
  // Capability, slow/a, slow/b twice (stream and GETs), silent, cmd; "out" none.
  EXPECT_EQ(cap.find("Bridge started: 5 resources exposed (6 tasks)", kTarget).size(), 1u);
  EXPECT_EQ(cap.find("Starting Bridge for device HND.7 (key: HND_7)", kTarget).size(), 1u);
  auto online = status->receiver().recv_blocking(5s);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->payload.as_string_view(), "online");
  ASSERT_TRUE(eventually([&] { return alive("kivo/HND_7/@alive") == 1; }));
  // Each resource's task declares its own queryable, in no fixed order.
  for (const char* key : {"kivo/HND_7/cmd", "kivo/HND_7/silent"}) {
    // An error reply is enough to show that the queryable is up, since both resources answer with
    // one. The slow resources are not polled, because a lone GET would wait out its 5 s and also
    // raise the device's count before the parallel check.
    ASSERT_TRUE(eventually([&] { return ask(key).second != "no reply"; })) << key;
  }

  struct Case {
    std::string key;
    std::optional<std::string> payload;
    bool ok;
    std::string answer;
  };
  const Case cases[] = {
      {"kivo/HND_7/silent", std::nullopt, false, "device_error:OperationTimeout"},
      {"kivo/HND_7/cmd", std::nullopt, false, "unsupported: resource is write-only"},
      {"kivo/HND_7/cmd", "\x01", false, std::string(bridge::kSingleWriterText)},
      {"kivo/HND_7/silent", "", false, std::string(bridge::kSingleWriterText)},
  };
  for (const auto& c : cases) {
    std::optional<base::Bytes> payload;
    // No payload and an empty payload are different requests. The last case sends zero bytes and
    // is still refused as a write, while the same key without a payload reaches the device and
    // times out.
    if (c.payload) payload = base::Bytes::copy_from(*c.payload);
    auto [ok, answer] = ask(c.key, std::move(payload));
    EXPECT_EQ(ok, c.ok) << c.key;
    EXPECT_EQ(answer, c.answer) << c.key;
  }

  // Two slow GETs on two resources meet inside the device: served in
  // parallel although the device's runtime has two workers only.
  auto first = std::async(std::launch::async, [&] { return ask("kivo/HND_7/slow/a"); });
  auto second = std::async(std::launch::async, [&] { return ask("kivo/HND_7/slow/b"); });
  // The echoed path shows that each answer belongs to its own key, and success shows that neither
  // GET timed out alone.
  EXPECT_EQ(first.get(), std::make_pair(true, std::string("slow/a")));
  EXPECT_EQ(second.get(), std::make_pair(true, std::string("slow/b")));

  bridge->stop();
  auto offline = status->receiver().recv_blocking(5s);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->payload.as_string_view(), "offline");
  EXPECT_EQ(cap.find("Stopping Bridge for device HND_7", kTarget).size(), 1u);
  // The token's removal has to travel to the other node, so the count is polled until it drops.
  EXPECT_TRUE(eventually([&] { return alive("kivo/HND_7/@alive") == 0; }));
}

TEST_F(BridgeServiceTest, ACatalogueThePagesCannotCarryIsReadFromTheFullJson) {
  struct Case {
    std::string name;
    Capability catalogue;
  };
  std::vector<Case> cases(2);
  cases[0].name = "a 40-byte path under its node";
  cases[0].catalogue.add_node(NodeInfo{1, 1, "hand/left"});
  // With the node's prefix taken off, 40 bytes of path remain, more than a page entry may hold.
  // The short resource beside it must survive as well.
  cases[0].catalogue.add_resource(resource("hand/left/" + std::string(40, 'p'), access::kGet));
  cases[0].catalogue.add_resource(resource("hand/left/joint", access::kGet));
  cases[1].name = "300 nodes";
  // Page counts and indexes are one byte wide, so 300 nodes cannot be numbered even though each
  // path is short.
  for (std::uint16_t i = 1; i <= 300; ++i) {
    auto path = fmt::format("n{}", i);
    cases[1].catalogue.add_node(NodeInfo{i, 1, path});
    cases[1].catalogue.add_resource(resource(path + "/v", access::kGet));
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> paths;
    // The paths are collected before the catalogue is moved into the device entry below.
    for (const auto& r : c.catalogue.resources()) paths.insert(r.path);
    auto entry =
        std::make_shared<DeviceEntry>("dev", "PG.1", DiscoveredDevice{},
                                      std::make_shared<SlowDevice>(*rt), std::move(c.catalogue));
    // Earlier cases log the same line, so the capture is emptied to let the count of 1 speak for
    // this case.
    cap.clear();
    auto bridge = DeviceBridge::start(*rt, a, entry);
    ASSERT_TRUE(bridge) << bridge.error().message();
    // Negotiation starts only after the capability key has answered once, as its queryable is
    // declared in the background.
    ASSERT_TRUE(eventually([&] { return ask("kivo/PG_1/@capability").first; }));
    EXPECT_EQ(cap.find("every query gets the full JSON", kTarget).size(), 1u);
    auto got = manager::negotiate_zenoh_capability(*rt, b, "PG_1", [](auto) {});
    ASSERT_TRUE(got) << got.error().message();
    std::set<std::string> remote;
    for (const auto& r : got->capability.resources()) remote.insert(r.path);
    // Compared as sets: the order of the resources is not part of the check, but a missing or
    // extra path is.
    EXPECT_EQ(remote, paths);
    // The next case bridges the same key, so this bridge has to go first.
    bridge->stop();
  }
}

TEST_F(BridgeServiceTest, ASerialNumberThatWouldWidenKeysIsNotBridged) {
  // A slash would split the key into two segments and a star would match other devices' keys. An
  // empty serial number leaves no segment at all.
  for (std::string sn : {"HND/7", "*", "", "@x", "a#b"}) {
    auto bridge = DeviceBridge::start(*rt, a, device(sn));
    ASSERT_FALSE(bridge) << sn;
    EXPECT_TRUE(bridge.error().message().starts_with("Device error: device key '"))
        << bridge.error().message();
  }
  EXPECT_EQ(alive("kivo/**"), 0u);
  // The refusal comes before the start is logged, so a rejected serial number leaves only the
  // error.
  EXPECT_TRUE(cap.find("Starting Bridge", kTarget).empty());
}

}  // namespace
}  // namespace kivo::client
