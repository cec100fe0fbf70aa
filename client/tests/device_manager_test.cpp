#include "client/manager/device_manager.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "client/device/runtime.hpp"
#include "client/device/time_sync.hpp"
#include "client/tests/sim_process.hpp"
#include "client/tests/typed_ops.hpp"

namespace kivo::client {
namespace {

using namespace std::chrono_literals;
using testing::SimProcess;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kTarget = "kivo_client::manager";

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

/// A simulated device on loopback UDP and a pty, logging its frames.
class Sim {
 public:
  explicit Sim(const std::string& log, std::vector<std::string> extra = {})
      : log_(log), process_(args(log, std::move(extra))) {}

  bool ok() const { return process_.ok(); }
  std::string command(const std::string& json) { return process_.command(json); }

  DiscoveredDevice udp() const {
    return {process_.address(), std::nullopt, std::nullopt, TransportType::Udp,
            core::frame::DeviceKind::Unknown};
  }
  DiscoveredDevice pty() const {
    return {process_.pty(), std::nullopt, std::nullopt, TransportType::Usb,
            core::frame::DeviceKind::Unknown};
  }

  /// Requests of `type` the device has handled, resends left out.
  int received(std::uint8_t type) { return process_.requests(type); }
  /// Frames of `type` the device has handled, resends included.
  int frames(std::uint8_t type) { return process_.frames(type); }
  /// Waits (bounded) until `received(type)` reaches `n`.
  bool await_received(std::uint8_t type, int n) {
    return kivo::testing::eventually([&] { return received(type) >= n; }, 5s);
  }
  /// Captured frames and events, one JSON text each.
  std::vector<std::string> capture() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static std::vector<std::string> args(const std::string& log, std::vector<std::string> extra) {
    std::vector<std::string> a = {"--pty",
                                  "--fixture",
                                  KIVO_MANAGER_FIXTURE,
                                  "--log",
                                  log,
                                  "--set",
                                  R"({"cmd":"streams","on":false})"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::string log_;
  SimProcess process_;
};

/// Options with no automatic time sync, so the sim sees only what a test
/// sends; `timeout_ms` per request.
ConnectOptions quiet_options(std::uint64_t timeout_ms = ConnectOptions{}.timeout_ms) {
  ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  o.timeout_ms = timeout_ms;
  return o;
}

class DeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string log_path(const std::string& name) const { return dir_ + "/" + name + ".jsonl"; }

  std::shared_ptr<DeviceEntry> connect(const std::string& name, const DiscoveredDevice& target,
                                       ConnectOptions options = quiet_options()) {
    auto entry = manager.connect_protocol(name, "fallback-sn", target, options);
    EXPECT_TRUE(entry) << (entry ? "" : entry.error().message());
    return entry ? *entry : nullptr;
  }

  /// The next event, waiting up to 10 s.
  std::optional<DeviceEvent> next_event() {
    auto e = events.recv_blocking(10s);
    if (!e) return std::nullopt;
    return *e;
  }
  bool no_event() { return !events.try_recv().has_value(); }

  kivo::testing::TempDir tmp_{"kivo-manager"};
  std::string dir_ = tmp_.path().string();
  DeviceManager manager;
  base::broadcast::Receiver<DeviceEvent> events = manager.subscribe_events();
};

TEST_F(DeviceManagerTest, ConnectOverEitherLinkThenGetAndSetByPath) {
  for (bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "pty" : "udp");
    DeviceManager local;
    auto local_events = local.subscribe_events();
    Sim sim(log_path(serial ? "pty" : "udp"));
    ASSERT_TRUE(sim.ok());
    auto target = serial ? sim.pty() : sim.udp();
    auto entry = local.connect_protocol("left", "fallback-sn", target, quiet_options());
    ASSERT_TRUE(entry) << entry.error().message();
    auto ev = local_events.recv_blocking(10s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev,
              (DeviceEvent{DeviceEventKind::Connected,
                           static_cast<std::uint8_t>(target.transport_type), "left", "MGR-0001"}));
    const DeviceEntry& dev = **entry;
    EXPECT_EQ(dev.serial_number(), "MGR-0001");
    EXPECT_EQ(local.serial_number("left"), "MGR-0001");
    EXPECT_TRUE(dev.is_connected());
    EXPECT_EQ(dev.find_resource("arm/x")->node_id, 3);

    // 100 as a postcard u16, with or without one leading "/".
    for (const char* path : {"rate", "/rate"}) {
      auto got = DeviceManager::get_raw(dev, path);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(hex(*got), "64") << path;
    }
    const Bytes value = {0xc8, 0x01};
    ASSERT_TRUE(DeviceManager::set_raw(dev, "/rate", value));
    EXPECT_EQ(hex(*DeviceManager::get_raw(dev, "rate")), "c801");

    const int gets = sim.received(0x20);
    auto missing = DeviceManager::get_raw(dev, "/nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Resource path not found: /nope");
    EXPECT_EQ(DeviceManager::set_raw(dev, "//rate", value).error().message(),
              "Resource path not found: //rate");
    EXPECT_EQ(sim.received(0x20), gets);
    EXPECT_TRUE(local.disconnect("left"));
  }
}

TEST_F(DeviceManagerTest, TypedSetChecksTheSchemaTypeBeforeSending) {
  Sim sim(log_path("typed"));
  ASSERT_TRUE(sim.ok());
  auto entry = connect("left", sim.udp());
  ASSERT_TRUE(entry);
  ASSERT_TRUE(testing::set_typed(*entry, "mode", true));
  EXPECT_EQ(hex(*DeviceManager::get_raw(*entry, "mode")), "01");

  const int sets = sim.received(0x22);
  auto refused = testing::set_typed(*entry, "count", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::SchemaMismatch);
  EXPECT_EQ(refused.error().message(), "Schema mismatch for 'count': expected 0x000B, got 0x0003");
  EXPECT_EQ(sim.received(0x22), sets);
}

TEST_F(DeviceManagerTest, SetsFromTwoThreadsReachTheDeviceOneAfterTheOther) {
  Sim sim(log_path("serial"));
  ASSERT_TRUE(sim.ok());
  auto entry = connect("left", sim.udp());
  ASSERT_TRUE(entry);
  sim.command(R"({"cmd":"delay","ms":300,"types":["0x23"]})");
  std::vector<std::thread> writers;
  std::atomic<int> ok{0};
  for (std::uint8_t v : {0x01, 0x02}) {
    writers.emplace_back([&, v] {
      const Bytes value = {v};
      if (DeviceManager::set_raw(*entry, "rate", value)) ++ok;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(ok, 2);
  // Each SET is answered before the next one arrives.
  std::vector<std::string> order;
  std::regex set_frame(R"x("dir": "(rx|tx)".*"msg_type": (34|35),)x");
  for (const auto& line : sim.capture()) {
    std::smatch m;
    if (std::regex_search(line, m, set_frame) && line.find("\"fault\"") == std::string::npos) {
      order.push_back(m[1].str() + m[2].str());
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"rx34", "tx35", "rx34", "tx35"}));
}

/// A stream open from a task of the device's runtime, as a device log's
/// loader does on connect.
asio::awaitable<void> open_stream(std::shared_ptr<DeviceEntry> entry, std::latch& inside,
                                  std::atomic<int>& opened) {
  inside.count_down();
  if (DeviceManager::subscribe_raw(*entry, "count")) ++opened;
  co_return;
}

// A SET holds the device lock until its answer, which takes the device's
// runtime (here a resend: the first answer is lost). Tasks of that runtime
// that want the lock meanwhile must not leave it without a free thread.
TEST_F(DeviceManagerTest, TasksWaitingForTheDeviceLockLeaveItsRuntimeToTheHolder) {
  Sim sim(log_path("lock-wait"));
  ASSERT_TRUE(sim.ok());
  auto entry = connect("left", sim.udp(), quiet_options(10000));
  ASSERT_TRUE(entry);
  base::Runtime* runtime = entry->runtime();  // asks the device lock too
  ASSERT_NE(runtime, nullptr);
  sim.command(R"({"cmd":"drop","count":1,"types":["0x23"]})");
  std::optional<Result<void>> set;
  std::jthread writer([&] { set = DeviceManager::set_raw(*entry, "rate", Bytes{0x05}); });
  // The SET reached the device, so the writer holds the lock.
  ASSERT_TRUE(sim.await_received(0x22, 1));
  std::latch inside(DeviceRuntime::kOwnedWorkers);
  std::atomic<int> opened{0};
  std::vector<base::TaskHandle> openers;
  for (std::size_t i = 0; i < DeviceRuntime::kOwnedWorkers; ++i) {
    openers.push_back(runtime->spawn(open_stream(entry, inside, opened)));
  }
  // Every worker is in an opener now and leaves it only with the lock.
  inside.wait();
  writer.join();
  ASSERT_TRUE(set);
  EXPECT_TRUE(*set) << set->error().message();
  for (auto& o : openers) ASSERT_TRUE(o.join(20s));
  EXPECT_EQ(opened, static_cast<int>(DeviceRuntime::kOwnedWorkers));
  EXPECT_GE(sim.frames(0x22), 2);  // the lost answer was asked again
}

TEST_F(DeviceManagerTest, OnDemandTimeSyncBesideRequestsThenRefusedOnceClosed) {
  Sim sim(log_path("sync"));
  ASSERT_TRUE(sim.ok());
  auto entry = connect("left", sim.udp());
  ASSERT_TRUE(entry);
  sim.command(R"({"cmd":"time","skew_us":40000})");
  std::atomic<int> gets{0};
  std::thread reader([&] {
    for (int i = 0; i < 20; ++i) {
      if (DeviceManager::get_raw(*entry, "rate")) ++gets;
    }
  });
  auto synced = entry->backend().sync_time_blocking();
  reader.join();
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_LE(std::abs(synced->offset_us + 40000), synced->round_trip_us + 5000);
  EXPECT_EQ(gets, 20);
  std::smatch m;
  const auto state = sim.command(R"({"cmd":"state"})");
  ASSERT_TRUE(std::regex_search(state, m, std::regex(R"("offset_us":\s*(-?\d+))")));
  EXPECT_EQ(std::stoll(m[1].str()), synced->offset_us);
  ASSERT_TRUE(manager.disconnect("left"));
  const int queries = sim.received(0x0C);
  EXPECT_EQ(entry->backend().sync_time_blocking().error().message(), "Disconnected");
  EXPECT_EQ(sim.received(0x0C), queries);
}

TEST_F(DeviceManagerTest, ANameInUseIsRefusedAndTheNewSessionClosed) {
  Sim first(log_path("first"));
  Sim second(log_path("second"), {"--set", R"({"cmd":"discover","serial":"MGR-0002"})"});
  ASSERT_TRUE(first.ok() && second.ok());
  auto entry = connect("left", first.udp());
  ASSERT_TRUE(entry);
  ASSERT_TRUE(next_event());

  auto again = manager.connect_protocol("left", "x", second.udp(), quiet_options());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "Protocol error: Alias 'left' already in use by a connected device");
  EXPECT_EQ(manager.device("left"), entry);
  EXPECT_TRUE(entry->is_connected());
  EXPECT_EQ(second.received(0x06), 1);
  EXPECT_EQ(first.received(0x06), 0);
  EXPECT_TRUE(no_event());
}

TEST_F(DeviceManagerTest, AConnectFailingInNegotiationClosesItsSession) {
  Sim sim(log_path("refuse"), {"--set", R"({"cmd":"status","type":"0x0a","status":1})"});
  ASSERT_TRUE(sim.ok());
  auto got = manager.connect_protocol("left", "x", sim.udp(), quiet_options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "Protocol error: Device returned error: Internal error (0x0001)");
  EXPECT_EQ(sim.received(0x06), 1);
  EXPECT_EQ(manager.device("left"), nullptr);
  EXPECT_TRUE(no_event());
}

TEST_F(DeviceManagerTest, HeartbeatLossKeepsTheEntryUntilANewConnectReplacesIt) {
  Sim first(log_path("first"));
  Sim second(log_path("second"), {"--set", R"({"cmd":"discover","serial":"MGR-0002"})"});
  ASSERT_TRUE(first.ok() && second.ok());
  auto options = quiet_options();
  options.heartbeat_interval_ms = 100;
  options.session_timeout_count = 2;
  auto entry = connect("left", first.udp(), options);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(next_event());

  first.command(R"({"cmd":"heartbeat","silent":true})");
  auto lost = next_event();
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, (DeviceEvent{DeviceEventKind::Disconnected,
                                static_cast<std::uint8_t>(DisconnectReason::HeartbeatTimeout),
                                "left", "MGR-0001"}));
  EXPECT_EQ(manager.device("left"), entry);
  EXPECT_TRUE(manager.connected_devices().empty());
  EXPECT_EQ(entry->session_timeout_count(), 2u);

  const int subscribes = first.received(0x32);
  auto late = DeviceManager::subscribe_raw(*entry, "count");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Session error: Session not established");
  EXPECT_EQ(first.received(0x32), subscribes);

  log::ScopedCapture cap("info");
  auto replacement = connect("left", second.udp());
  ASSERT_TRUE(replacement);
  EXPECT_EQ(cap.find("Replacing disconnected device 'left' (old sn: MGR-0001) with new "
                     "connection (sn: MGR-0002)",
                     kTarget)
                .size(),
            1u);
  auto listed = manager.connected_devices();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, "left");
  EXPECT_EQ(listed[0].second, replacement);
  EXPECT_EQ(next_event()->serial_number, "MGR-0002");
  EXPECT_TRUE(no_event());
}

TEST_F(DeviceManagerTest, DisconnectClosesOnceAndTellsOnce) {
  Sim sim(log_path("bye"));
  ASSERT_TRUE(sim.ok());
  ASSERT_TRUE(connect("left", sim.udp()));
  ASSERT_TRUE(next_event());
  ASSERT_TRUE(manager.disconnect("left"));
  ASSERT_TRUE(manager.disconnect("left"));
  auto ev = next_event();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (DeviceEvent{DeviceEventKind::Disconnected,
                              static_cast<std::uint8_t>(DisconnectReason::UserInitiated), "left",
                              "MGR-0001"}));
  EXPECT_TRUE(no_event());
  EXPECT_EQ(sim.received(0x06), 1);
  EXPECT_EQ(manager.device("left"), nullptr);
  EXPECT_EQ(manager.serial_number("left"), std::nullopt);
}

// A device that stopped answering: each stream's cancel fails once, in the
// close; a handle let go of after it sends nothing to the link that is gone.
TEST_F(DeviceManagerTest, ASilentDevicesStreamsFailTheirCancelOnce) {
  Sim sim(log_path("silent"));
  ASSERT_TRUE(sim.ok());
  auto entry = connect("left", sim.udp(), quiet_options(500));
  ASSERT_TRUE(entry);
  std::optional<Result<stream::DeviceStream>> count = DeviceManager::subscribe_raw(*entry, "count");
  std::optional<Result<stream::DeviceStream>> blob = DeviceManager::subscribe_raw(*entry, "blob");
  ASSERT_TRUE(*count && *blob);
  sim.command(R"({"cmd":"silent","on":true})");
  log::ScopedCapture cap("debug");
  ASSERT_TRUE(manager.disconnect("left"));
  count.reset();
  blob.reset();
  // Both let go of: each either skipped or failed again.
  auto handled = [&] {
    return cap.find("not active, skip cancel").size() + cap.find(": Disconnected").size();
  };
  ASSERT_TRUE(kivo::testing::eventually([&] { return handled() >= 2; }, 10s));
  for (const char* id : {"1", "2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(cap.find(fmt::format("Failed to cancel stream {}:", id)).size(), 1u);
  }
}

asio::awaitable<Result<std::shared_ptr<DeviceEntry>>> disconnect_in_task(DeviceManager* m,
                                                                         std::string name) {
  co_return m->disconnect(name);
}

TEST_F(DeviceManagerTest, ADisconnectThatCannotWaitIsRefusedAndChangesNothing) {
  Sim sim(log_path("refused"));
  ASSERT_TRUE(sim.ok());
  ASSERT_TRUE(connect("left", sim.udp()));
  ASSERT_TRUE(next_event());
  // As on a subscription callback's thread: waiting for the device there
  // would stall the runtime the thread runs.
  auto callback_runtime = base::Runtime::current_thread();
  auto refused = callback_runtime->block_on(disconnect_in_task(&manager, "left"));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind(), ClientError::Kind::CurrentThreadRuntimeNotSupported);
  auto held = manager.device("left");
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->is_connected());
  EXPECT_TRUE(no_event());
  EXPECT_EQ(sim.received(0x06), 0);

  auto closed = manager.disconnect("left");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, held) << "the entry it took";
  EXPECT_EQ(sim.received(0x06), 1);
}

// A network target goes to the network connect (client/zenoh/tests).
TEST_F(DeviceManagerTest, NativeTargetsAreRefused) {
  DiscoveredDevice target{"usb:1", "X", std::nullopt, TransportType::CppNative,
                          core::frame::DeviceKind::Unknown};
  auto got = manager.connect_protocol("left", "X", target);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "Protocol error: Cannot create protocol connection for CppNative transport. Use "
            "SdkManager::connect with ConnectTarget::CppNative instead.");
  EXPECT_TRUE(no_event());
}

/// Blocks for the next item of a stream.
Result<base::Bytes> next_item(stream::DeviceStream& s) {
  auto r = base::block_on(s.recv());
  if (!r) return std::unexpected(ClientError::disconnected());
  return std::move(*r);
}

TEST_F(DeviceManagerTest, StreamsBySubscribeAndTypedPublish) {
  Sim sim(log_path("streams"));
  ASSERT_TRUE(sim.ok());
  auto entry = connect("left", sim.udp());
  ASSERT_TRUE(entry);
  {
    auto a = DeviceManager::subscribe_raw(*entry, "/count");
    auto b = DeviceManager::subscribe_raw(*entry, "count");
    ASSERT_TRUE(a && b);
    for (const char* v : {"01", "02", "03"}) {
      sim.command(fmt::format(R"({{"cmd":"push","path":"count","hex":"{}"}})", v));
    }
    std::string big(6000, 'a');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = "0123456789abcdef"[i % 16];
    auto blob = DeviceManager::subscribe_raw(*entry, "blob");
    ASSERT_TRUE(blob);
    sim.command(fmt::format(R"({{"cmd":"push","path":"blob","hex":"{}"}})", big));
    for (auto* s : {&*a, &*b}) {
      for (const char* v : {"01", "02", "03"}) {
        auto item = next_item(*s);
        ASSERT_TRUE(item) << item.error().message();
        EXPECT_EQ(hex(*item), v);
      }
    }
    auto whole = next_item(*blob);
    ASSERT_TRUE(whole);
    EXPECT_EQ(hex(*whole), big);
    EXPECT_EQ(sim.received(0x34), 0);
  }
  // The last holders are gone: both streams are cancelled on the device.
  EXPECT_TRUE(sim.await_received(0x34, 2));

  auto wrong = testing::publish_typed<bool>(*entry, "/cmd");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Schema mismatch for '/cmd': expected 0x000B, got 0x0011");
  EXPECT_EQ(sim.received(0x30), 0);

  auto publisher = testing::publish_typed<std::vector<std::uint8_t>>(*entry, "cmd");
  ASSERT_TRUE(publisher) << publisher.error().message();
  EXPECT_EQ(sim.received(0x30), 1);
  ASSERT_TRUE(publisher->publish({0xaa, 0xbb, 0xcc}));
  ASSERT_TRUE(sim.await_received(0x50, 1));
  // Stream id (u16 LE), timestamp (u64 LE), then the encoded value.
  std::regex data(R"x("dir": "rx".*"msg_type": 80,.*"hex": "([0-9a-f]+)")x");
  std::optional<std::string> payload;
  for (const auto& line : sim.capture()) {
    std::smatch m;
    if (std::regex_search(line, m, data)) payload = m[1].str().substr(36);
  }
  ASSERT_TRUE(payload);
  const auto id = publisher->stream_id();
  EXPECT_EQ(payload->substr(0, 4), fmt::format("{:02x}{:02x}", id & 0xFF, id >> 8));
  EXPECT_EQ(payload->substr(20, payload->size() - 24), "03aabbcc");
}

/// A device library device: records the paths it was asked for.
class FakeBackend final : public DeviceBackend {
 public:
  FakeBackend() {
    auto [tx, rx] = base::mpsc::channel<std::uint16_t>(8);
    cancel_tx_.emplace(std::move(tx));
    cancel_rx_.emplace(std::move(rx));
  }
  BackendKind kind() const override { return BackendKind::Native; }
  Result<std::vector<std::uint8_t>> get(const ResourceRef& resource) override {
    paths.emplace_back(resource.path);
    ids.push_back(resource.record.resource_id);
    return std::vector<std::uint8_t>{0x2a};
  }
  Result<std::optional<Capability>> negotiate(std::atomic<std::uint16_t>&) override {
    return std::exchange(renewed, std::nullopt);
  }
  Result<void> set(const ResourceRef& resource, std::span<const std::uint8_t> value) override {
    paths.emplace_back(resource.path);
    written.assign(value.begin(), value.end());
    return {};
  }
  Result<stream::DeviceStream> subscribe(const ResourceRef& resource) override {
    paths.emplace_back(resource.path);
    return stream::DeviceStream(values.subscribe(), *cancel_tx_, 9);
  }
  Result<void> publish(std::string_view, std::span<const std::uint8_t>) override { return {}; }
  Result<void> disconnect() override {
    connected = false;
    ++disconnects;
    return std::unexpected(ClientError::disconnected());
  }
  bool is_connected() const override { return connected; }

  std::vector<std::string> paths;
  std::vector<std::uint16_t> ids;
  /// What the next `negotiate` brings.
  std::optional<Capability> renewed;
  Bytes written;
  bool connected = true;
  int disconnects = 0;
  base::broadcast::Sender<base::Bytes> values = base::broadcast::channel<base::Bytes>(16).first;
  std::optional<stream::CancelSender> cancel_tx_;
  std::optional<stream::CancelReceiver> cancel_rx_;
};

TEST_F(DeviceManagerTest, NativeDevicesGetPathsAsPassed) {
  auto backend = std::make_shared<FakeBackend>();
  Capability cap;
  cap.add_resource(CapabilityEntry{"rate", nullptr, 4, 1, 0, false, 0, 0, 0x0F});
  cap.add_resource(CapabilityEntry{"flag", nullptr, 5, 1, 3, false, 0, 0, 0x0F});
  auto entry = std::make_shared<DeviceEntry>(
      "native", "HND-7",
      DiscoveredDevice{"usb:1", "HND-7", std::nullopt, TransportType::CppNative,
                       core::frame::DeviceKind::Hand},
      backend, std::move(cap));
  ASSERT_TRUE(manager.assign_alias("right", "HND-7", entry));
  EXPECT_TRUE(entry->is_connected());
  EXPECT_EQ(entry->session_timeout_count(), 0u);
  EXPECT_EQ(manager.connected_devices().size(), 1u);
  ASSERT_TRUE(manager::negotiate_capability(*entry));
  EXPECT_EQ(entry->resource_list().size(), 2u);

  EXPECT_EQ(hex(*DeviceManager::get_raw(*entry, "/rate")), "2a");
  const Bytes value = {1, 2};
  ASSERT_TRUE(DeviceManager::set_raw(*entry, "rate", value));
  ASSERT_TRUE(testing::set_typed<std::uint32_t>(*entry, "/rate", 5));
  EXPECT_EQ(hex(backend->written), "05");
  EXPECT_EQ(testing::set_typed(*entry, "flag", true).error().message(),
            "Schema mismatch for 'flag': expected 0x000B, got 0x0003");
  EXPECT_FALSE(DeviceManager::get_raw(*entry, "nope"));

  {
    auto s = DeviceManager::subscribe_raw(*entry, "/rate");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stream_id(), 9);
    ASSERT_TRUE(backend->values.send(base::Bytes(Bytes{7})));
    EXPECT_EQ(hex(*s->try_recv()), "07");
  }
  // Dropping the stream queued its cancel with the backend.
  auto cancelled = backend->cancel_rx_->recv_blocking(10s);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, 9);
  EXPECT_EQ(backend->paths, (std::vector<std::string>{"/rate", "rate", "/rate", "/rate"}));

  auto typed = testing::publish_typed<std::uint32_t>(*entry, "rate");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(),
            "Protocol error: Typed publish not supported on CppNative backend, use publish_raw() "
            "instead");

  // The library's refusal to close does not stop the disconnect.
  ASSERT_TRUE(manager.disconnect("right"));
  EXPECT_EQ(backend->disconnects, 1);
  EXPECT_EQ(next_event()->reason(), DisconnectReason::UserInitiated);
}

TEST(DeviceManagerResource, KeepsItsRecordAcrossARenewedCatalogue) {
  auto backend = std::make_shared<FakeBackend>();
  Capability cap;
  cap.add_resource(CapabilityEntry{"rate", nullptr, 4, 1, 0, false, 0, 0, 0x0F});
  cap.add_resource(CapabilityEntry{"rate", nullptr, 6, 1, 0, false, 0, 0, 0x0F});
  DeviceEntry entry("native", "HND-7",
                    DiscoveredDevice{"usb:1", "HND-7", std::nullopt, TransportType::CppNative,
                                     core::frame::DeviceKind::Hand},
                    backend, std::move(cap));
  const Resource before = entry.lookup("/rate");
  ASSERT_TRUE(before);
  EXPECT_EQ(before.record()->resource_id, 4);  // a path held twice finds its first entry
  Capability renewed;
  renewed.add_resource(CapabilityEntry{"rate", nullptr, 5, 1, 0, false, 0, 0, 0x0F});
  backend->renewed = std::move(renewed);
  ASSERT_TRUE(manager::negotiate_capability(entry));
  // A request resolved before the renewal goes to its own record, whose
  // catalogue it keeps alive; a new lookup finds the renewed one.
  ASSERT_TRUE(DeviceManager::get_raw(entry, before));
  ASSERT_TRUE(DeviceManager::get_raw(entry, "rate"));
  EXPECT_EQ(backend->ids, (std::vector<std::uint16_t>{4, 5}));
  EXPECT_EQ(backend->paths, (std::vector<std::string>{"/rate", "rate"}));
}

TEST(ExpectRuntime, AbsentRuntimeIsAnError) {
  EXPECT_EQ(runtime::expect_available(nullptr).error().message(),
            "Protocol error: Runtime not available in non-async context");
  auto rt = base::Runtime::current_thread();
  EXPECT_EQ(*runtime::expect_available(rt.get()), rt.get());
}

}  // namespace
}  // namespace kivo::client
