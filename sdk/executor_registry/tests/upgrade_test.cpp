#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/sha256.hpp"
#include "base/testing/support.hpp"
#include "base/timeout.hpp"
#include "client/manager/device_entry.hpp"
#include "client/zenoh/tests/zdev.hpp"
#include "sdk/executor_registry/executors/upgrade/entry.hpp"
#include "sdk/executor_registry/executors/upgrade/joint.hpp"
#include "sdk/executor_registry/registry.hpp"
#include "sdk/executor_registry/tests/upgrade_sim.hpp"
#include "sdk/manager/client_port.hpp"
#include "sdk/manager/tests/fakes.hpp"
#include "zenoh/tests/netns.hpp"

// The upgrade executor over the real device client and SDK manager, against
// the simulated device's upgrade state machine on loopback UDP and a pty.
namespace kivo::sdk::executor_registry::executors::upgrade {
namespace {

using testing::Link;
using testing::NoDeviceLog;
using testing::Sim;
using testing::SimDiscovery;

using namespace std::chrono_literals;
using kivo::testing::eventually;
using kivo::testing::TempDir;
using kivo::testing::TempHome;

UpgradeTimings fast_timings() {
  UpgradeTimings t;
  t.chunk_timeout = 300ms;
  t.reconnect_timeout = 3000ms;
  t.erase_timeout = 2000ms;
  // Well past the 750 ms a silent device takes to drop its session, so its
  // three failed polls, not this window, end the processing wait.
  t.processing_idle_timeout = 3000ms;
  t.erase_confirm = 300ms;
  t.erase_receive = 20ms;
  t.reconnect_pause = 50ms;
  t.erase_reconnect_budget = 3000ms;
  t.ready_receive = 100ms;
  t.poll_interval = 40ms;
  t.reboot_settle = 100ms;
  t.connect_timeout_ms = 300;
  t.connect_retry_count = 1;
  return t;
}


/// One progress report as the feedback callback saw it.
struct Report {
  unsigned state = 0;
  unsigned percent = 0;
  std::string message;
};

/// An SDK manager, a runtime to run upgrades on, the reports of the runs and
/// a folder for firmware files.
struct Runner {
  TempHome home;
  TempDir files{"kivo-fw"};
  std::shared_ptr<SdkManager> manager;
  std::unique_ptr<base::Runtime> rt = base::Runtime::multi_thread("upgrade-test", 2);
  UpgradeTimings timings = fast_timings();

  ~Runner() {
    if (manager) (void)manager->disconnect_all();
    rt->shutdown();
  }

  std::string write_firmware(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    auto path = files.path() / "fw.bin";
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  std::mutex reports_mutex;
  std::vector<Report> reports;
  /// Called on the run's task with each report, after it is stored.
  std::function<void(const Report&)> on_report;

  std::vector<Report> seen() {
    std::lock_guard lock(reports_mutex);
    return reports;
  }

  ExecuteBuilder request(const Device& device, const std::string& file) {
    ExecuteBuilder b("upgrade", device);
    b.param("file_path", executor::ExecuteValue::from_text(file));
    b.on_feedback = [this](executor::ExecuteFeedback f) {
      // Fields in this order, "state" and "percent" as u8 (type id 1).
      EXPECT_EQ(f.operation, "upgrade");
      std::vector<std::string> keys;
      for (const auto& [key, value] : f.fields) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"state", "percent", "message"}));
      const auto& state = f.fields.at("state");
      const auto& percent = f.fields.at("percent");
      EXPECT_EQ(state.type_id, 1);
      EXPECT_EQ(percent.type_id, 1);
      Report r{state.data.at(0), percent.data.at(0), f.get_text("message").value_or("?")};
      {
        std::lock_guard lock(reports_mutex);
        reports.push_back(r);
      }
      if (on_report) on_report(r);
    };
    return b;
  }

  SdkResult<executor::ExecuteOutcome> run(ExecuteBuilder b) {
    executor_registry::testing::ScopedFactory factory(
        "upgrade", [t = timings, m = manager](executor::ExecuteContext c) {
          return run_with(std::move(c), UpgradeOptions{t, m});
        });
    auto done = rt->block_on(std::move(b).run());
    if (!done) return std::unexpected(SdkError::internal("runtime failed"));
    return std::move(*done);
  }
};

/// A device on the simulated link and a runner whose manager finds it.
struct Rig : Runner {
  Sim sim;
  Link link;
  std::string sn;
  std::shared_ptr<client::DeviceManager> devices = std::make_shared<client::DeviceManager>();

  Rig(Link l, std::string kind, std::string knobs = "", std::string fixture = "")
      : sim(args(l, kind, fixture)), link(l), sn(kind == "hand2" ? "HND2-SIM-0001" : "KG1K-SIM-0001") {
    auto port = std::make_shared<manager::DeviceManagerPort>(devices);
    manager = SdkManager::create(manager::ManagerPorts{
        port, std::make_shared<SimDiscovery>(sim, link), std::make_shared<sdk::testing::FakeNative>(),
        manager::no_network(), nullptr, std::make_shared<NoDeviceLog>()});
    // Quick device steps; knobs of the test on top.
    sim.upgrade(R"("erase_ms":100,"process_ms":150,"reboot_delay_ms":20,"down_ms":400)" +
                std::string(knobs.empty() ? "" : ",") + knobs);
  }
  // Before the device goes: its session closes while it still answers.
  ~Rig() {
    (void)manager->disconnect_all();
    rt->shutdown();
  }

  static std::vector<std::string> args(Link l, const std::string& kind,
                                       const std::string& fixture) {
    std::vector<std::string> a{"--kind", kind, "--set", R"({"cmd":"streams","on":false})"};
    if (!fixture.empty()) a.insert(a.end(), {"--fixture", fixture});
    if (l == Link::Pty) a.push_back("--pty");
    return a;
  }

  SdkResult<Device> connect(bool bridge = false, std::uint16_t timeout_ms = 1000) {
    ConnectOptions o;
    o.enable_bridge = bridge;
    o.auto_time_sync_interval_ms = std::nullopt;
    // Misses tolerated for 750 ms: longer than a late chunk ack.
    o.heartbeat_interval_ms = 250;
    o.session_timeout_count = 3;
    o.timeout_ms = timeout_ms;
    o.retry_count = 0;
    return manager->connect(SnTarget{sn}, "dev", o);
  }
};

std::string error_text(const SdkResult<executor::ExecuteOutcome>& r) {
  return r ? std::string("ok") : r.error().message();
}

bool has_report(const std::vector<Report>& reports, unsigned state, unsigned percent,
                std::string_view message) {
  return std::ranges::any_of(reports, [&](const Report& r) {
    return r.state == state && r.percent == percent && r.message == message;
  });
}

std::uint32_t count_of(const Device& d) { return d.client()->session_timeout_count(); }

TEST(UpgradeSim, WholeUpgradeOverEachLink) {
  for (Link link : {Link::Udp, Link::Pty}) {
    SCOPED_TRACE(link == Link::Udp ? "udp" : "pty");
    // Rebooting lasts many polls, so even a slowed poll sees it; the reboot
    // wait lets the device go down before it looks for it. No chunk may time
    // out, or the device would see it twice.
    Rig rig(link, "glove", R"("reboot_delay_ms":1000)");
    rig.timings.reboot_settle = 1500ms;
    rig.timings.chunk_timeout = 3000ms;
    ASSERT_TRUE(rig.sim.ok());
    auto device = rig.connect();
    ASSERT_TRUE(device) << device.error().message();
    const auto file = rig.write_firmware(3000);
    std::atomic<std::uint32_t> during_erase{0};
    std::atomic<std::uint32_t> after_erase{0};
    rig.on_report = [&](const Report& r) {
      auto d = rig.manager->device("dev");
      if (!d) return;
      if (r.state == 0 && r.percent == 4) during_erase = count_of(*d);
      if (r.state == 1 && r.percent == 21) after_erase = count_of(*d);
    };
    kivo::log::ScopedCapture cap("info");
    auto result = rig.run(rig.request(*device, file));
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(*result, (executor::ExecuteOutcome{"upgrade", std::nullopt}));

    EXPECT_EQ(during_erase.load(), 4u) << "erase timeout / 1000 + 2";
    EXPECT_EQ(after_erase.load(), 3u) << "restored after the erase";
    const auto reports = rig.seen();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().message, "Preparing...");
    EXPECT_TRUE(has_report(reports, 0, 2, "Firmware size: 3000 bytes"));
    EXPECT_TRUE(has_report(reports, 0, 9, "Device ready"));
    EXPECT_TRUE(has_report(reports, 1, 21, "Transferring 1/3  (33.0%)"));
    EXPECT_TRUE(has_report(reports, 1, 33, "Transferring 2/3  (66.0%)"));
    EXPECT_TRUE(has_report(reports, 1, 45, "Transferring 3/3  (100.0%)"));
    EXPECT_TRUE(has_report(reports, 4, 80, "Device preparing to reboot..."));
    EXPECT_TRUE(has_report(reports, 4, 95, "Reconnected, verifying..."));
    // Percents never leave their phase's band and only the last report is 100.
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
      const auto& r = reports[i];
      const auto [lo, hi] = r.state == 0   ? std::pair{0u, 9u}
                            : r.state == 1 ? std::pair{10u, 65u}
                            : r.state == 2 ? std::pair{60u, 80u}
                                           : std::pair{80u, 95u};
      EXPECT_TRUE(r.percent >= lo && r.percent <= hi) << r.state << " " << r.percent;
    }
    EXPECT_EQ(reports.back().state, 5u);
    EXPECT_EQ(reports.back().percent, 100u);
    EXPECT_TRUE(std::regex_match(reports.back().message,
                                 std::regex(R"(Upgrade completed in \d+\.\ds)")))
        << reports.back().message;

    // The device holds the image and saw each chunk as sent.
    const auto state = rig.sim.upgrade();
    std::ifstream in(file, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string hex;
    for (unsigned char c : image) hex += fmt::format("{:02x}", c);
    EXPECT_NE(state.find(fmt::format(R"("image_hex": "{}")", hex)), std::string::npos);
    EXPECT_NE(state.find(R"("chunks": [{"offset": 0, "size": 1400, "total_size": 3000, )"
                         R"("is_last": false}, {"offset": 1400, "size": 1400, "total_size": 0, )"
                         R"("is_last": false}, {"offset": 2800, "size": 200, "total_size": 0, )"
                         R"("is_last": true}])"),
              std::string::npos)
        << state;
    EXPECT_NE(state.find(R"("reboots": 1)"), std::string::npos);

    // Back with a new session under the same name; the lock is free again.
    auto back = rig.manager->device("dev");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sn(), rig.sn);
    EXPECT_EQ(cap.find("Upgrade lock released for device 'dev'", kBaseTarget).size(), 1u);
    EXPECT_EQ(cap.find("Upgrade completed for dev in ", kSimpleTarget).size(), 1u);
    auto lock = UpgradeLockGuard::try_lock(rig.sn, "dev");
    EXPECT_NE(lock, nullptr);
  }
}


/// Link devices: none (the network scan finds the network device).
class NoLinkDevices final : public manager::DiscoverySource {
 public:
  std::vector<ScanRecord> scan() override { return {}; }
};

// The same upgrade over the network, against the simulated network device's
// state machine, which reboots onto a new session; in a network namespace of
// its own, where multicast scouting finds the rebooted device again.
TEST(UpgradeNetwork, WholeUpgradeToTheRebootedDevice) {
  KZ_IN_NETNS();
  client::testing::Zdev dev("NET_UP", {"--scout"});
  ASSERT_TRUE(dev.ok());
  const std::string summary =
      R"({"serial_number":"NET.UP","device_id":1,"resources":[)"
      R"({"path":"upgrade_control","schema_id":265,"can_set":true},)"
      R"({"path":"upgrade_data","schema_id":263,"can_set":true},)"
      R"({"path":"upgrade_status","schema_id":264,"can_get":true,"can_sub":true},)"
      R"({"path":"upgrade_capability","can_get":true}]})";
  for (const char* params : {"-", "kind=summary"}) {
    ASSERT_TRUE(dev.cmd(fmt::format("cap {} json {}", params, summary)));
  }
  ASSERT_TRUE(dev.cmd("res upgrade_capability 0104"));  // version 1, 4 failed polls
  // Rebooting lasts many polls, so even a slowed poll sees it; the reboot
  // wait lets the device go down before it looks for it.
  ASSERT_TRUE(dev.cmd("upgrade erase_ms=100 process_ms=150 reboot_delay_ms=1000 down_ms=400"));
  ASSERT_TRUE(dev.cmd("token"));

  Runner runner;
  runner.timings.reboot_settle = 1500ms;
  runner.timings.chunk_timeout = 3000ms;  // each chunk reaches the device once
  runner.manager = SdkManager::create(manager::ManagerPorts{
      std::make_shared<manager::DeviceManagerPort>(std::make_shared<client::DeviceManager>()),
      std::make_shared<NoLinkDevices>(), std::make_shared<sdk::testing::FakeNative>(),
      manager::client_network(), nullptr, std::make_shared<NoDeviceLog>()});
  // Found by a scan and connected by its serial number, as after the reboot.
  ASSERT_TRUE(eventually([&] {
    auto found = runner.manager->scan();
    return found && std::ranges::any_of(*found, [](const auto& d) { return d.sn == "NET.UP"; });
  }));
  ConnectOptions o;
  o.enable_bridge = false;
  o.auto_time_sync_interval_ms = std::nullopt;
  auto device = runner.manager->connect(SnTarget{"NET.UP"}, "dev", o);
  ASSERT_TRUE(device) << device.error().message();

  const auto file = runner.write_firmware(3000);
  kivo::log::ScopedCapture cap("info");
  auto result = runner.run(runner.request(*device, file));
  ASSERT_TRUE(result) << error_text(result);

  const auto reports = runner.seen();
  EXPECT_TRUE(has_report(reports, 0, 9, "Device ready"));
  EXPECT_TRUE(has_report(reports, 1, 45, "Transferring 3/3  (100.0%)"));
  EXPECT_TRUE(has_report(reports, 4, 80, "Device preparing to reboot..."));
  EXPECT_TRUE(has_report(reports, 4, 95, "Reconnected, verifying..."));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().state, 5u);
  EXPECT_EQ(reports.back().percent, 100u);
  EXPECT_EQ(cap.find("Negotiated upgrade capability: version=1, max_poll_failures=4", kBaseTarget)
                .size(),
            1u);
  EXPECT_EQ(cap.find("Upgrade completed for dev in ", kSimpleTarget).size(), 1u);

  // The device holds the image, got it in three chunks and rebooted once,
  // onto a session of its own.
  std::ifstream in(file, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(dev.ask("upgrade"),
            fmt::format("ok state=0 progress=0 code=- prepares=1 chunks=3 reboots=1 "
                        "image_size=3000 image_sha256={}",
                        base::sha256_hex(image)));
  const auto back = dev.log_lines("back ");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0], "back " + dev.zid());
  auto now = runner.manager->device("dev");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->sn(), "NET.UP");
  EXPECT_TRUE(now->client()->is_connected());
}

/// Runs an upgrade of a fresh device with the sim's `knobs`; the error text
/// ("ok" on success) and the reports.
struct Outcome {
  std::string text;
  std::vector<Report> reports;
};

TEST(UpgradeSim, DeviceFailuresAndEndings) {
  struct Case {
    const char* what;
    const char* knobs;
    const char* expected;
  };
  const Case cases[] = {
      {"erase fails with code 9", R"("fail_erase":9)",
       "Internal error: Device preparation failed: Flash erase failed (code=0x0009)"},
      {"back after the reboot reporting Failed 2", R"("after_reboot":{"state":4,"code":2})",
       "Internal error: Device upgrade failed: SHA-256 verification failed (code=0x0002)"},
      {"processing fails with code 255", R"("end":"fail","fail_code":255)",
       "Internal error: Device upgrade failed: Device internal error (code=0x00FF)"},
      {"Idle for ever after the transfer", R"("end":"idle")",
       "Operation timeout - device not responding"},
      {"undecodable status for ever", R"("end":"undecodable")",
       "Operation timeout - device not responding"},
      {"silent from Upgrading on, never back", R"("end":"silent")",
       "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device "
       "static IP configuration 3) Firewall settings"},
      {"completed without reboot", R"("end":"complete")", "ok"},
      {"Ready pushed at once, no Erasing", R"("push_erasing":false,"erase_ms":10)", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(Link::Udp, "glove", c.knobs);
    auto device = rig.connect();
    ASSERT_TRUE(device) << device.error().message();
    const auto file = rig.write_firmware(2000);
    kivo::log::ScopedCapture cap("info");
    auto result = rig.run(rig.request(*device, file));
    EXPECT_EQ(error_text(result), c.expected);
    EXPECT_EQ(cap.find("Upgrade lock released for device 'dev'", kBaseTarget).size(), 1u);
    const std::string what = c.what;
    if (what.starts_with("erase")) {
      // Restored after a failed erase too.
      auto d = rig.manager->device("dev");
      ASSERT_TRUE(d);
      EXPECT_EQ(count_of(*d), 3u);
      EXPECT_EQ(cap.find("Device erase failed: Flash erase failed (code=0x0009)", kBaseTarget).size(),
                1u);
    }
    if (what.starts_with("Idle") || what.starts_with("undecodable")) {
      EXPECT_EQ(cap.find("Device answered without upgrade progress", kBaseTarget).size(), 1u);
    }
    if (what.starts_with("silent")) {
      for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(cap.find(fmt::format("GET poll failed ({}/3)", i), kBaseTarget).size(), 1u);
      }
      EXPECT_FALSE(has_report(rig.seen(), 4, 95, "Reconnected, verifying..."));
      EXPECT_TRUE(has_report(rig.seen(), 4, 80, "Device disconnected, waiting for reboot..."));
    }
    if (what.starts_with("completed")) {
      EXPECT_EQ(cap.find("Device completed without reboot, skipping wait_reboot", kSimpleTarget)
                    .size(),
                1u);
      EXPECT_EQ(rig.seen().back().percent, 100u);
    }
    if (what.starts_with("Ready")) {
      EXPECT_EQ(cap.find("Did not receive Erasing confirmation, assuming erase started", kBaseTarget)
                    .size(),
                1u);
      EXPECT_TRUE(has_report(rig.seen(), 0, 9, "Device ready"));
    }
  }
}

TEST(UpgradeSim, LateChunkAcksAreRetriedUpToTheLimit) {
  for (int late : {2, 3}) {
    SCOPED_TRACE(late);
    // A retry is sent once the abandoned attempt's late ack is in, so attempt
    // k goes out at (k-1) x 750 ms and times out at k x 600 ms: each late one
    // misses its time-out, the third on-time one meets it, each by 150 ms or
    // more. The client's first resend comes after 1 s at this timeout, after
    // the late ack, so each attempt reaches the device once.
    Rig rig(Link::Udp, "glove", fmt::format(R"("late_acks":{},"late_ms":750)", late));
    rig.timings.chunk_timeout = 600ms;
    auto device = rig.connect(false, 4000);
    ASSERT_TRUE(device) << device.error().message();
    kivo::log::ScopedCapture cap("info");
    // The first of three chunks is acknowledged late.
    auto result = rig.run(rig.request(*device, rig.write_firmware(3000)));
    EXPECT_EQ(cap.find("Chunk transfer timeout after 600ms", kBaseTarget).size(),
              static_cast<std::size_t>(late));
    EXPECT_EQ(cap.find("Chunk send failed (attempt 1/3): Operation timeout - device not responding, "
                       "retrying...",
                       kBaseTarget)
                  .size(),
              1u);
    EXPECT_EQ(cap.find("Chunk send failed (attempt 2/3)", kBaseTarget).size(), 1u);
    if (late == 2) {
      EXPECT_TRUE(result) << error_text(result);
    } else {
      EXPECT_EQ(error_text(result), "Operation timeout - device not responding");
      EXPECT_EQ(cap.find("Chunk send failed after 3 attempts: Operation timeout - device not "
                         "responding",
                         kBaseTarget)
                    .size(),
                1u);
    }
  }
}

TEST(UpgradeSim, PtyClosedInTheEraseAndTheBridgeComesBack) {
  Rig rig(Link::Pty, "glove", R"("erase_reboot":true,"erase_ms":200,"end":"complete")");
  auto device = rig.connect(true);
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE(device->enable_bridge());
  kivo::log::ScopedCapture cap("info");
  auto result = rig.run(rig.request(*device, rig.write_firmware(1500)));
  ASSERT_TRUE(result) << error_text(result);
  // The link reports the lost port as missed heartbeats.
  EXPECT_EQ(cap.find("Device disconnected during erase: ", kBaseTarget).size(), 1u);
  EXPECT_EQ(cap.find("Device reset to Idle, treating as ready", kBaseTarget).size(), 1u);
  EXPECT_TRUE(has_report(rig.seen(), 0, 6, "Reconnecting..."));
  EXPECT_TRUE(has_report(rig.seen(), 0, 7, "Waiting for device ready..."));
  auto back = rig.manager->device("dev");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->enable_bridge());
}

TEST(UpgradeSim, SecondHandBundleTargetAndFailedNodes) {
  Rig rig(Link::Udp, "hand2",
          R"("end":"fail","fail_code":12,"slave_records":[[1,3,240,17],[2,1,0,5]])");
  auto device = rig.connect();
  ASSERT_TRUE(device) << device.error().message();
  kivo::log::ScopedCapture cap("info");
  auto result = rig.run(rig.request(*device, rig.write_firmware(500)));
  EXPECT_EQ(error_text(result),
            "Internal error: Device upgrade failed: Slave upgrade failed (joint/tactile node "
            "failure) (code=0x000C); failed nodes: B1N3 (code=0x0011)");
  EXPECT_NE(rig.sim.upgrade().find(R"("bundles": ["08020000efbdf70001"])"), std::string::npos)
      << rig.sim.upgrade();
  EXPECT_EQ(cap.find("Bundle upgrade target set: device_type=0x0000, bitmap=0x00F7BDEF, "
                     "upgrade_self=true",
                     kJointTarget)
                .size(),
            1u);
  EXPECT_EQ(cap.find("Negotiated upgrade capability: version=1, max_poll_failures=5", kBaseTarget)
                .size(),
            1u);
}

TEST(UpgradeSim, OneUpgradePerDeviceAndCancelRestores) {
  Rig rig(Link::Udp, "glove", R"("down_ms":600)");
  auto device = rig.connect();
  ASSERT_TRUE(device) << device.error().message();
  const auto file = rig.write_firmware(1000);
  // A second run while the first erases, and another while it waits for the
  // rebooted device: both refused at once, whatever handle they hold.
  std::vector<std::string> refused;
  rig.on_report = [&](const Report& r) {
    const bool erasing = r.state == 0 && r.percent == 4;
    const bool rebooting = r.state == 4 && r.percent == 95;
    if (!erasing && !rebooting) return;
    auto current = rig.manager->device("dev");
    auto second = run_with(executor::ExecuteContext{current ? *current : *device, {}, {}, {}},
                           UpgradeOptions{rig.timings, rig.manager});
    // Runs inline up to its refusal; it never suspends before it.
    auto done = rig.rt->block_on(std::move(second));
    refused.push_back(done && !*done ? (*done).error().message() : "not refused");
  };
  kivo::log::ScopedCapture cap("info");
  auto result = rig.run(rig.request(*device, file));
  ASSERT_TRUE(result) << error_text(result);
  const std::string busy =
      "Upgrade already in progress for device 'dev'. Please wait for the current upgrade to "
      "complete.";
  EXPECT_EQ(refused, (std::vector<std::string>{busy, busy}));
  auto records = cap.find("Upgrade lock", "");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "Upgrade lock released for device 'dev'");

  // A run dropped by its caller's time limit in the erase: count restored, lock free.
  rig.sim.upgrade(R"("erase_ms":5000)");
  auto again = rig.manager->device("dev");
  ASSERT_TRUE(again);
  rig.on_report = nullptr;
  const auto before = count_of(*again);
  executor_registry::testing::ScopedFactory factory("upgrade", [&](executor::ExecuteContext c) {
    return run_with(std::move(c), UpgradeOptions{rig.timings, rig.manager});
  });
  auto limited = base::with_timeout(rig.request(*again, file).run(), 400ms);
  auto timed = rig.rt->block_on(std::move(limited));
  ASSERT_TRUE(timed);
  EXPECT_FALSE(timed->has_value()) << "the time limit ends it";
  EXPECT_EQ(count_of(*again), before);
  EXPECT_NE(UpgradeLockGuard::try_lock(rig.sn, "dev"), nullptr);
}

TEST(UpgradeSim, RefusalsBeforeAndAtTheStart) {
  Rig rig(Link::Udp, "glove");
  auto device = rig.connect();
  ASSERT_TRUE(device) << device.error().message();
  kivo::log::ScopedCapture cap("info");
  // An empty image fails after the first report.
  auto empty = rig.files.path() / "empty.bin";
  std::ofstream(empty).close();
  auto b = rig.request(*device, empty.string());
  b.param("slave_bitmap", executor::ExecuteValue::from_text("x"));
  b.param("upgrade_self", executor::ExecuteValue::from_u32(1));
  b.param("device_type", executor::ExecuteValue::from_u16(3));
  EXPECT_EQ(error_text(rig.run(std::move(b))), "Internal error: Firmware data is empty");
  ASSERT_EQ(rig.seen().size(), 1u);
  EXPECT_TRUE(has_report(rig.seen(), 0, 0, "Preparing..."));
  for (const char* kind : {"slave_bitmap' present but type mismatch (expected u32)",
                           "upgrade_self' present but type mismatch (expected bool)"}) {
    EXPECT_EQ(cap.find(kind, kEntryTarget).size(), 1u) << kind;
  }
  EXPECT_TRUE(cap.find("device_type' present", kEntryTarget).empty());
  EXPECT_EQ(error_text(rig.run(rig.request(*device, (rig.files.path() / "none.bin").string()))),
            fmt::format("Internal error: Failed to read firmware file '{}': No such file or "
                        "directory",
                        (rig.files.path() / "none.bin").string()));

  // Without upgrade_status: refused before the lock.
  TempDir dir("kivo-fixture");
  const auto fixture = dir.path() / "no_status.json";
  std::ofstream(fixture) << R"({"device": {"kind": "example", "serial": "EXMP-SIM-0001"},
    "node_types": [{"type_id": 1, "resources": [
      {"resource_id": 1, "path": "upgrade_data", "access": "set", "schema_id": 263},
      {"resource_id": 2, "path": "upgrade_control", "access": "set", "schema_id": 265}]}],
    "nodes": [{"node_id": 1, "type_id": 1, "path": ""}]})";
  Rig bare(Link::Udp, "example", "", fixture.string());
  auto other = bare.manager->connect(AddressTarget{bare.sim.address()}, "ex", ConnectOptions{
      std::nullopt, 300, 1, false});
  ASSERT_TRUE(other) << other.error().message();
  kivo::log::ScopedCapture cap2("info");
  EXPECT_EQ(error_text(bare.run(bare.request(*other, "/nonexistent"))),
            "Path not found: upgrade_status");
  EXPECT_TRUE(cap2.find("Upgrade lock").empty());
}

TEST(UpgradeSim, CapabilityIsClamped) {
  Rig rig(Link::Udp, "glove");
  auto device = rig.connect();
  ASSERT_TRUE(device) << device.error().message();
  struct Case {
    const char* resource;
    bool joint;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {R"("hex":"0100")", false, 1},  {R"("hex":"011f")", false, 30},
      {R"("hex":"01e807")", false, 30}, {R"("hex":"0107")", false, 7},
      {R"("status":3)", false, 3},    {R"("status":3)", true, 5},
      {R"("status":0,"hex":"01")", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    rig.sim.command(fmt::format(R"({{"cmd":"resource","path":"upgrade_capability",{}}})",
                                c.resource));
    UpgradeBase base(*device, rig.manager, rig.timings);
    auto negotiated = rig.rt->block_on(base.negotiate_capability(c.joint, 2));
    ASSERT_TRUE(negotiated);
    EXPECT_EQ(base.max_poll_failures, c.expected);
  }
}

TEST(UpgradeValues, ProductTimingsAreTheDefaults) {
  // Every other test scales these down; a default shortened for a test must
  // not reach a device.
  const UpgradeTimings product{.chunk_timeout = 1000ms,
                               .reconnect_timeout = 15000ms,
                               .erase_timeout = 15000ms,
                               .processing_idle_timeout = 180000ms,
                               .chunk_attempts = 3,
                               .erase_confirm = 2000ms,
                               .erase_receive = 100ms,
                               .reconnect_pause = 500ms,
                               .erase_reconnect_budget = 10000ms,
                               .ready_receive = 500ms,
                               .poll_interval = 2000ms,
                               .reboot_settle = 2000ms,
                               .connect_timeout_ms = 1000,
                               .connect_retry_count = 3,
                               .time_sync_interval_ms = 30000};
  // What `run`, the registry's entry, starts with.
  EXPECT_TRUE(UpgradeOptions{}.timings == product);
}

TEST(UpgradeValues, ErrorTextsPercentsAndChunkSizes) {
  EXPECT_EQ(upgrade_error_text(std::nullopt), "Unknown error (no error code)");
  EXPECT_EQ(upgrade_error_text(9), "Flash erase failed (code=0x0009)");
  EXPECT_EQ(upgrade_error_text(255), "Device internal error (code=0x00FF)");
  EXPECT_EQ(upgrade_error_text(0), "Unknown error (code=0x0000)");
  EXPECT_EQ(upgrade_error_text(300), "Unknown error (code=0x012C)");
  EXPECT_EQ(upgrade_error_text(12), "Slave upgrade failed (joint/tactile node failure) (code=0x000C)");

  // Device progress above 100 goes in unchanged; the sum saturates.
  EXPECT_EQ(scaled_percent(5, 50 * 0.03F), 6);
  EXPECT_EQ(scaled_percent(5, 100 * 0.03F), 8);
  EXPECT_EQ(scaled_percent(60, 200 * 0.2F), 100);
  EXPECT_EQ(scaled_percent(250, 255.0F * 0.2F), 255);

  EXPECT_EQ(bundle_block({0x00F7BDEF, 0, true}),
            (std::array<std::uint8_t, 8>{0x02, 0x00, 0x00, 0xEF, 0xBD, 0xF7, 0x00, 0x01}));

  using device::BackendKind;
  struct Case {
    BackendKind backend;
    const char* env;
    std::size_t expected;
    bool warned;
  };
  const Case cases[] = {
      {BackendKind::Zenoh, "512", 512, false},   {BackendKind::Zenoh, nullptr, 1400, false},
      {BackendKind::Zenoh, "abc", 1400, true},   {BackendKind::Zenoh, "0", 1400, true},
      {BackendKind::Zenoh, "2035", 2035, false}, {BackendKind::Zenoh, "2036", 1400, true},
      {BackendKind::Zenoh, "-5", 1400, true},    {BackendKind::DeviceLink, "512", 1400, false},
      {BackendKind::Native, "512", 1400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    kivo::log::ScopedCapture cap;
    EXPECT_EQ(chunk_size_for(kivo::client::backend_traits(c.backend).networked, c.env), c.expected);
    EXPECT_EQ(cap.find("KIVO_ZENOH_CHUNK", kEntryTarget).size(), c.warned ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kivo::sdk::executor_registry::executors::upgrade
