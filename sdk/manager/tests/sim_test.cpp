/*
 * Runs connect, subscribe and disconnect against a simulator process and checks that client,
 * manager and hub agree on which devices exist. SimRig joins the parts: a fake discovery names the
 * simulator's address, the manager connects through the client port, and the hub registers the
 * serial number. Tests then end the session, by a disconnect or by silencing the heartbeat, and
 * look for leftovers in all three places. The hub is global to the process, so a registration left
 * by one test would still be there in the next.
 */
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/testing/support.hpp"
#include "client/tests/sim_process.hpp"
#include "sdk/log/tests/defmt_test_frames.hpp"
#include "sdk/manager/client_port.hpp"
#include "sdk/manager/tests/fakes.hpp"

// The manager over the real device client and hub, with the simulated
// example device on loopback UDP.
namespace kivo::sdk::testing {
namespace {

using namespace std::chrono_literals;
// Has to equal the serial number the simulator reports by itself: a connect by address never
// passes it in, yet the first test expects it back from the device.
constexpr const char* kSn = "EXMP-SIM-0001";

// With the bridge off, the first test can expect no bridge and no node token. The time sync
// interval is cleared explicitly because leaving it alone would keep the SDK's default.
ConnectOptions sim_options() {
  ConnectOptions o;
  o.enable_bridge = false;
  o.auto_time_sync_interval_ms = std::nullopt;
  // Misses tolerated for 750 ms: a busy host's slow answers end no session.
  o.heartbeat_interval_ms = 250;
  o.session_timeout_count = 3;
  return o;
}

/// The device client with its events kept from the manager, as while the
/// manager has not heard of a loss yet.
class UnheardEvents final : public ClientPort {
 public:
  explicit UnheardEvents(std::shared_ptr<DeviceManagerPort> inner) : inner_(std::move(inner)) {}

  client::Result<ClientHandle> connect_protocol(std::string_view name, std::string_view sn,
                                                const ScanRecord& record,
                                                const ConnectOptions& options) override {
    return inner_->connect_protocol(name, sn, record, options);
  }
  client::Result<ClientHandle> connect_address(std::string_view address,
                                               const ConnectOptions& options,
                                               std::string_view name) override {
    return inner_->connect_address(address, options, name);
  }
  client::Result<ClientHandle> connect_zenoh(std::string_view name, std::string_view sn,
                                             std::optional<std::string_view> address,
                                             const ConnectOptions& options) override {
    return inner_->connect_zenoh(name, sn, address, options);
  }
  client::Result<ClientHandle> connect_zenoh_by_sn(
      std::string_view name, std::string_view sn,
      const std::optional<base::CancellationToken>& stop) override {
    return inner_->connect_zenoh_by_sn(name, sn, stop);
  }
  // Disconnects still reach the real client, so the manager can close a session whose loss it
  // never heard of.
  client::Result<ClientHandle> disconnect(std::string_view name,
                                          const client::DeviceEntry* only) override {
    return inner_->disconnect(name, only);
  }
  ClientHandle device(std::string_view name) const override { return inner_->device(name); }
  std::vector<std::pair<std::string, ClientHandle>> devices() const override {
    return inner_->devices();
  }
  std::vector<std::string> names() const override { return inner_->names(); }
  // The one method that does not forward: the manager gets a receiver on a channel that nothing
  // here sends to, while the client goes on publishing its real events to other subscribers.
  std::unique_ptr<EventReceiver> subscribe_events() override {
    return std::make_unique<BroadcastEvents>(quiet_.subscribe());
  }

 private:
  std::shared_ptr<DeviceManagerPort> inner_;
  // Kept as a member so that the channel lasts as long as this port; the manager then sees
  // silence, not a closed channel. Capacity 1 is enough since nothing is sent.
  base::broadcast::Sender<ClientEvent> quiet_ = base::broadcast::channel<ClientEvent>(1).first;
};

// Members are destroyed in reverse order, so the rig lets go of its manager and client before the
// simulator and the home directory go away. Keep new members in an order that preserves this.
struct SimRig {
  TempHome home;
  client::testing::SimProcess sim;
  std::shared_ptr<client::DeviceManager> devices = std::make_shared<client::DeviceManager>();
  std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>();
  std::shared_ptr<SdkManager> manager;

  ManagerProbe probe() const { return ManagerProbe(*manager); }

  // `wrap` may put another port around the real one before the manager sees it; without it the
  // manager gets the real port directly. `devices` stays reachable either way, so a test can
  // compare the client's view with the manager's.
  explicit SimRig(
      std::vector<std::string> sim_args = {"--kind", "example"},
      std::function<std::shared_ptr<ClientPort>(std::shared_ptr<DeviceManagerPort>)> wrap = nullptr)
      : sim(std::move(sim_args)) {
    auto port = std::make_shared<DeviceManagerPort>(devices);
    manager = SdkManager::create(
        ManagerPorts{wrap ? wrap(port) : port, discovery, nullptr, nullptr, nullptr, nullptr});
    discovery->records = {ScanRecord{sim.address(), kSn, std::nullopt, TransportType::Udp,
                                     core::frame::DeviceKind::Unknown}};
  }
  // One instance for the whole process, not one per rig, which is why the tests check that
  // kind_code() is empty again after a disconnect.
  std::shared_ptr<hub::SubscriptionHub> hub() const { return hub::SubscriptionHub::global(); }
};

// Both routes register the device as "ex". By serial number, the manager has to find the address
// through the rig's discovery record.
SdkResult<Device> connect(SimRig& rig, bool by_address) {
  if (by_address)
    return rig.manager->connect(AddressTarget{rig.sim.address()}, "ex", sim_options());
  return rig.manager->connect(SnTarget{kSn}, "ex", sim_options());
}

TEST(ManagerSim, ConnectRegistersAndDisconnectLeavesNothing) {
  for (bool by_address : {true, false}) {
    SCOPED_TRACE(by_address ? "by address" : "by serial number");
    SimRig rig;
    ASSERT_TRUE(rig.sim.ok());
    auto d = connect(rig, by_address);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->sn(), kSn);
    EXPECT_EQ(rig.hub()->kind_code(kSn), std::uint8_t{254});
    EXPECT_EQ(rig.probe().device_names(), std::vector<std::string>{"ex"});
    EXPECT_TRUE(rig.probe().bridge_names().empty());
    EXPECT_TRUE(rig.probe().node_token_names().empty());
    EXPECT_TRUE(rig.probe().watcher_names().empty());
    // An address needs no lookup, so discovery must stay untouched; a serial number costs exactly
    // one scan.
    EXPECT_EQ(rig.discovery->scans.load(), by_address ? 0 : 1);
    std::set<std::string> topics, resources;
    // Global topics and those that cannot be subscribed to are left out, which leaves "counter"
    // alone although the device lists three resources.
    for (const auto& t : rig.hub()->available_virtual_topics(kSn, *d->client())) {
      if (t.can_sub && !t.is_global) topics.insert(t.path);
    }
    for (const auto& r : d->resources()) resources.insert(r.path);
    EXPECT_EQ(topics, std::set<std::string>{"counter"});
    EXPECT_EQ(resources, (std::set<std::string>{"counter", "input", "message"}));

    // Opened before the disconnect and kept across it, to see how a live subscription ends.
    auto sub = d->subscribe<std::uint32_t>("counter");
    ASSERT_TRUE(sub) << sub.error().message();
    ::kivo::log::ScopedCapture cap;
    // The checks after this do not poll, so disconnect() must have finished the cleanup in client,
    // manager and hub by the time it returns.
    ASSERT_TRUE(rig.manager->disconnect("ex"));
    EXPECT_EQ(rig.devices->device("ex"), nullptr);
    EXPECT_TRUE(rig.probe().device_names().empty());
    EXPECT_EQ(rig.hub()->kind_code(kSn), std::nullopt);
    // Frames already queued drain first; then the subscription ends.
    SdkResult<std::uint32_t> got = 0u;
    while (got) got = sub->recv_blocking(10s);
    // The loop above stops at the first error of whatever kind; this makes sure it was the end of
    // the session and not, say, a wait that ran out.
    EXPECT_EQ(got.error().kind(), SdkError::Kind::Disconnected) << got.error().message();
    EXPECT_TRUE(cap.find("Disconnect event").empty()) << "a user disconnect logs nothing";
  }
}

TEST(ManagerSim, HeartbeatLossCleansUpOnce) {
  SimRig rig;
  ASSERT_TRUE(rig.sim.ok());
  auto d = connect(rig, false);
  ASSERT_TRUE(d) << d.error().message();
  auto sub = d->subscribe<std::uint32_t>("counter");
  ASSERT_TRUE(sub) << sub.error().message();
  ::kivo::log::ScopedCapture cap;
  // The process keeps running but its heartbeats stop. With sim_options() the session is given up
  // after three missed intervals of 250 ms, well within the 10 s wait below.
  rig.sim.command(R"({"cmd":"heartbeat","silent":true})");
  SdkResult<std::uint32_t> got = 0u;
  while (got) got = sub->recv_blocking(10s);
  EXPECT_EQ(got.error().kind(), SdkError::Kind::Disconnected) << got.error().message();
  // The stream ends as the link goes; the event task cleans up beside it,
  // the hub's registration last.
  std::vector<::kivo::log::CapturedRecord> lines;
  (void)kivo::testing::eventually([&] {
    // Each attempt stores its result in `lines`, so the assertions below see the last one. The
    // outcome of the wait itself is dropped because those assertions tell which condition was not
    // met.
    lines = cap.find("Disconnect event", "kivo_sdk::manager");
    return !lines.empty() && rig.probe().device_names().empty() &&
           !rig.hub()->kind_code(kSn).has_value();
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[ex] Disconnect event (heartbeat timeout), cleaning up SDK state");
  EXPECT_TRUE(rig.probe().device_names().empty());
  EXPECT_TRUE(rig.probe().watcher_names().empty());
  EXPECT_EQ(rig.hub()->kind_code(kSn), std::nullopt);
  // The client does not forget a lost device by itself, as DisconnectAllReachesALostDevice shows,
  // so an empty slot here means the manager's cleanup reached the client too.
  EXPECT_EQ(rig.devices->device("ex"), nullptr);
}

using kivo::testing::eventually;

TEST(ManagerSim, DeviceLogCaptureStartsAfterConnect) {
  constexpr const char* kGlove = "KG1K-SIM-0001";
  // The file size check further down needs the pushed frame to be the only log record, so the
  // simulator starts with its streams off.
  SimRig rig({"--kind", "glove", "--set", R"({"cmd":"streams","on":false})"});
  ASSERT_TRUE(rig.sim.ok());
  ::setenv("KIVO_FIRMWARE_API_BASE", "", 1);  // never a download
  // The symbol file of the type and version the device reports, cached.
  auto elf = rig.home.path() / ".kivo" / "elf" / "KG1K" / "zedere-KG1K-v1.2.3.elf";
  // The file must be in place before the connect, which starts the loading. Directory and file
  // name carry the type and version that the log line below reports, KG1K and 1.2.3.
  std::filesystem::create_directories(elf.parent_path());
  std::filesystem::copy_file(std::filesystem::path(KIVO_DEFMT_FIXTURES) / "defmt_fixture.elf", elf);

  ::kivo::log::ScopedCapture cap("info");
  // Connected by address because the rig's discovery record carries the example device's serial
  // number, not the glove's.
  auto d = rig.manager->connect(AddressTarget{rig.sim.address()}, "glove", sim_options());
  ASSERT_TRUE(d) << d.error().message();
  // Logged once the device took the stream: type and version come from the
  // device information, so the cached symbol file is the one used.
  ASSERT_TRUE(eventually([&] {
    // Waiting for this line before pushing makes sure that the log stream is being listened to
    // when the frame arrives.
    return !cap.find(fmt::format("[{}] Device log load started (type=KG1K, version=1.2.3)", kGlove),
                     "kivo_sdk::device")
                .empty();
  }));
  using sdk::log::test::Payload;
  // The leading 1 is the index by which defmt finds the format string in the symbol file. The
  // other values are its arguments, hence the decoded text "unsigned 42 2 3 4 5" below.
  auto frame = sdk::log::test::stream_frame(
      7, Payload().u16(1).u8(42).u16(2).u32(3).u64(4).u32(5).encoded());
  std::string hex;
  for (auto b : frame) hex += fmt::format("{:02x}", b);
  auto pushed = rig.sim.command(fmt::format(R"({{"cmd":"push","path":"log","hex":"{}"}})", hex));
  ASSERT_NE(pushed.find("\"ok\": true"), std::string::npos) << pushed;
  ASSERT_TRUE(eventually([&] {
    return !cap.find(fmt::format("[{}] [Info] unsigned 42 2 3 4 5", kGlove), "device_log").empty();
  }));

  // The raw record went to the day's file under the home directory.
  std::vector<std::filesystem::path> files;
  // Iterating over a missing directory throws, so this comes after the wait for the decoded line.
  for (const auto& e : std::filesystem::directory_iterator(rig.home.path() / ".kivo" / "logs")) {
    if (e.path().filename().string().starts_with("device_")) files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  // A size equal to one frame means that neither decoded text nor extra framing was written.
  EXPECT_EQ(std::filesystem::file_size(files[0]), frame.size());

  ASSERT_TRUE(rig.manager->disconnect("glove"));
  EXPECT_TRUE(eventually([&] {
    return !cap.find(fmt::format("[{}] Device log ended (disconnected)", kGlove)).empty();
  }));
  ::unsetenv("KIVO_FIRMWARE_API_BASE");
}

TEST(ManagerSim, DeviceTasksGetTheEntryRuntime) {
  // Connected from inside a runtime or from a plain thread, the device
  // shares the SDK's runtime, and its tasks get that one.
  auto outer = base::Runtime::multi_thread("mgr-sim-outer", 2);
  // Inside a runtime, the blocking connect runs on one of the outer runtime's own threads. The
  // device must still end up on the background runtime and not on the one it was called from.
  for (bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "inside a runtime" : "plain thread");
    SimRig rig;
    ASSERT_TRUE(rig.sim.ok());
    auto connect_it = [&]() -> asio::awaitable<SdkResult<Device>> { co_return connect(rig, true); };
    auto d = inside ? outer->block_on(connect_it()).value() : connect(rig, true);
    ASSERT_TRUE(d) << d.error().message();
    auto entry = rig.devices->device("ex");
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->runtime(), nullptr);
    EXPECT_EQ(entry->runtime(), &base::Runtime::background());
    EXPECT_EQ(d->client(), entry);
    auto facts = log::log_facts(*d->client());
    EXPECT_EQ(facts.runtime, entry->runtime());
    EXPECT_EQ(facts.info_serial, std::optional<std::string>(kSn));
    EXPECT_EQ(facts.firmware_version, std::optional<std::string>("0.1.0"));
    ASSERT_TRUE(rig.manager->disconnect("ex"));
  }
  // Done after both rounds, when the rigs and their devices are already gone.
  outer->shutdown();
}

TEST(ManagerSim, DisconnectAllReachesALostDevice) {
  constexpr const char* kOtherSn = "EXMP-SIM-0002";
  SimRig rig({"--kind", "example"},
             [](auto port) { return std::make_shared<UnheardEvents>(std::move(port)); });
  // This simulator is absent from the rig's discovery, so it is reached by address. It gets its
  // own serial number to keep the two devices apart in the hub.
  client::testing::SimProcess other(
      {"--kind", "example", "--set",
       fmt::format(R"({{"cmd":"discover","serial":"{}"}})", kOtherSn)});
  ASSERT_TRUE(rig.sim.ok() && other.ok());
  auto lost = connect(rig, true);
  ASSERT_TRUE(lost) << lost.error().message();
  auto ok = rig.manager->connect(AddressTarget{other.address()}, "ok", sim_options());
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->sn(), kOtherSn);
  auto sub = ok->subscribe<std::uint32_t>("counter");
  ASSERT_TRUE(sub) << sub.error().message();

  // "ex" goes silent; the client gives it up, the manager does not hear of it.
  auto events = rig.devices->subscribe_events();
  // The event subscription is opened before the silence begins, so the loss cannot slip by unseen.
  rig.sim.command(R"({"cmd":"heartbeat","silent":true})");
  for (;;) {
    auto e = events.recv_blocking(10s);
    ASSERT_TRUE(e) << "no heartbeat loss seen";
    // Other events are skipped; the loop ends only on the loss of "ex", or fails when nothing
    // arrives for 10 s.
    if (e->kind == client::DeviceEventKind::Disconnected && e->name == "ex") break;
  }
  // Confirms the starting point: the session is lost, but the client keeps its entry and the
  // manager still lists both devices.
  ASSERT_NE(rig.devices->device("ex"), nullptr);
  EXPECT_EQ(rig.probe().device_names(), (std::vector<std::string>{"ex", "ok"}));

  // The client closes the lost session without complaint.
  ASSERT_TRUE(rig.manager->disconnect_all());
  EXPECT_TRUE(rig.devices->device_names().empty()) << "the lost device is forgotten too";
  EXPECT_TRUE(rig.probe().device_names().empty());
  EXPECT_EQ(rig.hub()->kind_code(kSn), std::nullopt);
  EXPECT_EQ(rig.hub()->kind_code(kOtherSn), std::nullopt);
  // The healthy device must be closed as well, so its subscription drains and then ends like any
  // other.
  SdkResult<std::uint32_t> got = 0u;
  while (got) got = sub->recv_blocking(10s);
  EXPECT_EQ(got.error().kind(), SdkError::Kind::Disconnected) << got.error().message();
}

}  // namespace
}  // namespace kivo::sdk::testing
