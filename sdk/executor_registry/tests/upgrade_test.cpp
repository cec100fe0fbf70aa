/*
 * Runs firmware upgrades end to end and checks each from three sides: the progress reports, the
 * captured log and what the device says it received. A test sets the device's knobs and the scaled
 * timings, connects, opens a log capture, writes a firmware file and runs the request. The knobs
 * and timings form pairs, such as a reboot delay and the wait that must outlast it, so changing
 * one means checking the other. Hooks on the reports let a test act in the middle of a run, for
 * instance to start a second one. The UpgradeValues tests at the end check defaults and pure
 * functions with no device.
 */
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
#include "sdk/executor_registry/tests/upgrade_rig.hpp"
#include "sdk/executor_registry/tests/upgrade_sim.hpp"
#include "sdk/manager/client_port.hpp"
#include "sdk/manager/tests/fakes.hpp"
#include "zenoh/tests/netns.hpp"

// The upgrade executor over the real device client and SDK manager, against
// the simulated device's upgrade state machine on loopback UDP and a pty.
namespace kivo::sdk::executor_registry::executors::upgrade {
namespace {

using testing::count_of;
using testing::error_text;
using testing::fast_timings;
using testing::has_report;
using testing::Link;
using testing::NoDeviceLog;
using testing::Report;
using testing::Rig;
using testing::Runner;
using testing::Sim;
using testing::SimDiscovery;

using namespace std::chrono_literals;
using kivo::testing::eventually;
using kivo::testing::TempDir;

TEST(UpgradeSim, WholeUpgradeOverEachLink) {
  for (Link link : {Link::Udp, Link::Pty}) {
    SCOPED_TRACE(link == Link::Udp ? "udp" : "pty");
    // Rebooting lasts many polls, so even a slowed poll sees it; the reboot
    // wait lets the device go down before it looks for it. No chunk may time
    // out, or the device would see it twice.
    Rig rig(link, "glove", R"("reboot_delay_ms":1000)");
    // The device goes down 1000 ms after it announces the reboot, so a settle time of 1500 ms
    // leaves a margin of 500 ms. With a shorter wait than the delay, the search could find the old
    // session still answering.
    rig.timings.reboot_settle = 1500ms;
    rig.timings.chunk_timeout = 3000ms;
    ASSERT_TRUE(rig.sim.ok());
    auto device = rig.connect();
    ASSERT_TRUE(device) << device.error().message();
    const auto file = rig.write_firmware(3000);
    // Both start at 0, which neither check below expects, so a report that fails to arrive fails
    // the test as surely as a wrong count does.
    std::atomic<std::uint32_t> during_erase{0};
    std::atomic<std::uint32_t> after_erase{0};
    rig.on_report = [&](const Report& r) {
      // Looked up by name at each report, because the handle from before the run stops being the
      // current one once the device has rebooted. While the manager has no such device there is
      // nothing to sample.
      auto d = rig.manager->device("dev");
      if (!d) return;
      // 4 percent in state 0 falls within the erase, and 21 percent in state 1 is the report of
      // the first chunk, by which time the erase is over.
      if (r.state == 0 && r.percent == 4) during_erase = count_of(*d);
      if (r.state == 1 && r.percent == 21) after_erase = count_of(*d);
    };
    kivo::log::ScopedCapture cap("info");
    auto result = rig.run(rig.request(*device, file));
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(*result, (executor::ExecuteOutcome{"upgrade", std::nullopt}));

    // The raised count follows from the erase timeout in whole seconds plus 2, so 4 stands for a
    // timeout of 2 s in the scaled timings. A change to that timing changes this number.
    EXPECT_EQ(during_erase.load(), 4u) << "erase timeout / 1000 + 2";
    EXPECT_EQ(after_erase.load(), 3u) << "restored after the erase";
    const auto reports = rig.seen();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().message, "Preparing...");
    EXPECT_TRUE(has_report(reports, 0, 2, "Firmware size: 3000 bytes"));
    EXPECT_TRUE(has_report(reports, 0, 9, "Device ready"));
    // The share is cut to a whole percent before it is printed with one decimal: 1 of 3 gives 33.0
    // and 2 of 3 gives 66.0, not 33.3 and 66.7.
    EXPECT_TRUE(has_report(reports, 1, 21, "Transferring 1/3  (33.0%)"));
    EXPECT_TRUE(has_report(reports, 1, 33, "Transferring 2/3  (66.0%)"));
    EXPECT_TRUE(has_report(reports, 1, 45, "Transferring 3/3  (100.0%)"));
    EXPECT_TRUE(has_report(reports, 4, 80, "Device preparing to reboot..."));
    EXPECT_TRUE(has_report(reports, 4, 95, "Reconnected, verifying..."));
    // Percents never leave their phase's band and only the last report is 100.
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
      const auto& r = reports[i];
      // The bands of states 1 and 2 overlap from 60 to 65. Every other state falls into the last
      // band, so a state 5 report at 100 percent that came before the end would fail here too.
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
    // Called without knobs, the upgrade command changes no setting and its answer describes what
    // the device has recorded so far.
    std::ifstream in(file, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string hex;
    // The bytes are taken as unsigned char, so that one from 0x80 up still prints as two digits
    // instead of a negative number.
    for (unsigned char c : image) hex += fmt::format("{:02x}", c);
    EXPECT_NE(state.find(fmt::format(R"("image_hex": "{}")", hex)), std::string::npos);
    // 3000 bytes at 1400 each make chunks at 0, 1400 and 2800, the last with the remaining 200.
    // The total size goes out with the first chunk and is 0 in the others. A chunk sent twice
    // would show up as an extra entry and break the match.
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
    // A guard comes back non-null when nobody holds the lock for this serial number, which
    // confirms the release by more than the log line.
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
  // Comes before the device and the manager are created, so that both work inside the same
  // namespace.
  KZ_IN_NETNS();
  client::testing::Zdev dev("NET_UP", {"--scout"});
  ASSERT_TRUE(dev.ok());
  // The upgrade looks its resources up by these paths. Without upgrade_status it would be refused
  // with "Path not found", as RefusalsBeforeAndAtTheStart shows.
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
  // The link discovery returns nothing and the network port is the real one, so a device that
  // turns up in a scan must have come over the network.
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
  // 4 differs from both fallbacks, 3 and 5 for joint devices, so this line proves that the value
  // was read from the device.
  EXPECT_EQ(cap.find("Negotiated upgrade capability: version=1, max_poll_failures=4", kBaseTarget)
                .size(),
            1u);
  EXPECT_EQ(cap.find("Upgrade completed for dev in ", kSimpleTarget).size(), 1u);

  // The device holds the image, got it in three chunks and rebooted once,
  // onto a session of its own.
  std::ifstream in(file, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole answer is compared, so a repeated prepare, an extra chunk or a second reboot fails
  // it as well. Three chunks assume the default size of 1400 bytes; with a size of 512 the same
  // image would take six.
  EXPECT_EQ(dev.ask("upgrade"),
            fmt::format("ok state=0 progress=0 code=- prepares=1 chunks=3 reboots=1 "
                        "image_size=3000 image_sha256={}",
                        base::sha256_hex(image)));
  // Each return from a reboot logs one such line with the session's id. One line means one reboot,
  // and an id other than the starting one means that the upgrade had to find a new session rather
  // than resume the old.
  const auto back = dev.log_lines("back ");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0], "back " + dev.zid());
  // The handle is fetched again by name, since the one used to start the upgrade belongs to the
  // session before the reboot.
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
  // The last status decides the result, even after a good reboot: a device that comes back
  // reporting Failed fails the upgrade. Idle and undecodable answers both end in the operation
  // time-out, because neither counts as progress. A silent device ends in the connection time-out
  // instead, since its silence is first taken for a reboot. Codes print as four hex digits, so 255
  // becomes 0x00FF.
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
    // The extra checks are chosen by how the case's description begins. Rewording a description
    // can drop its checks without failing the test.
    const std::string what = c.what;
    if (what.starts_with("erase")) {
      // Restored after a failed erase too.
      auto d = rig.manager->device("dev");
      ASSERT_TRUE(d);
      // 3 is the same resting count that the whole upgrade shows after its erase.
      EXPECT_EQ(count_of(*d), 3u);
      EXPECT_EQ(cap.find("Device erase failed: Flash erase failed (code=0x0009)", kBaseTarget).size(),
                1u);
    }
    // The device gives such an answer on poll after poll, but the log must mention it once per
    // run.
    if (what.starts_with("Idle") || what.starts_with("undecodable")) {
      EXPECT_EQ(cap.find("Device answered without upgrade progress", kBaseTarget).size(), 1u);
    }
    // After the third failed poll the run stops polling and waits for a reboot, hence the report
    // at 80 percent. The device stays away, so the report at 95 percent, sent on reconnecting,
    // must be absent.
    if (what.starts_with("silent")) {
      for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(cap.find(fmt::format("GET poll failed ({}/3)", i), kBaseTarget).size(), 1u);
      }
      EXPECT_FALSE(has_report(rig.seen(), 4, 95, "Reconnected, verifying..."));
      EXPECT_TRUE(has_report(rig.seen(), 4, 80, "Device disconnected, waiting for reboot..."));
    }
    // With no reboot to wait for, the run skips that phase yet still has to close with 100
    // percent.
    if (what.starts_with("completed")) {
      EXPECT_EQ(cap.find("Device completed without reboot, skipping wait_reboot", kSimpleTarget)
                    .size(),
                1u);
      EXPECT_EQ(rig.seen().back().percent, 100u);
    }
    // An erase of 10 ms with no Erasing push leaves nothing to confirm the start. That is logged
    // and tolerated, and the Ready status still moves the run on.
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
    // With acks 750 ms late, attempt 1 goes out at 0 and times out at 600, before its ack at 750.
    // Attempt 2 goes out at 750 and times out at 1200, before its ack at 1500. Attempt 3 goes out
    // at 1500 and has until 1800: a prompt ack makes it, one due at 2250 does not.
    rig.timings.chunk_timeout = 600ms;
    // 4000 is the client timeout that puts its first resend at 1 s, later than the 750 ms ack. A
    // smaller value could make the client resend by itself and upset the count of late acks.
    auto device = rig.connect(false, 4000);
    ASSERT_TRUE(device) << device.error().message();
    kivo::log::ScopedCapture cap("info");
    // The first of three chunks is acknowledged late.
    auto result = rig.run(rig.request(*device, rig.write_firmware(3000)));
    // Each late ack costs exactly one time-out, so two late ones log two and three log three.
    EXPECT_EQ(cap.find("Chunk transfer timeout after 600ms", kBaseTarget).size(),
              static_cast<std::size_t>(late));
    EXPECT_EQ(cap.find("Chunk send failed (attempt 1/3): Operation timeout - device not responding, "
                       "retrying...",
                       kBaseTarget)
                  .size(),
              1u);
    EXPECT_EQ(cap.find("Chunk send failed (attempt 2/3)", kBaseTarget).size(), 1u);
    // Two late acks leave the third attempt to succeed. Three use up all attempts, and the last
    // failure is logged as final instead of as a retry.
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
  // The device restarts during the erase, which closes its pty, and then finishes without the
  // usual reboot. The one reconnect in this run is therefore the one in the erase phase.
  Rig rig(Link::Pty, "glove", R"("erase_reboot":true,"erase_ms":200,"end":"complete")");
  auto device = rig.connect(true);
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE(device->enable_bridge());
  kivo::log::ScopedCapture cap("info");
  auto result = rig.run(rig.request(*device, rig.write_firmware(1500)));
  ASSERT_TRUE(result) << error_text(result);
  // The link reports the lost port as missed heartbeats.
  EXPECT_EQ(cap.find("Device disconnected during erase: ", kBaseTarget).size(), 1u);
  // The restart wiped the device's upgrade state, so it reports Idle where Ready was due. The run
  // takes that as the end of the erase and goes on to the transfer.
  EXPECT_EQ(cap.find("Device reset to Idle, treating as ready", kBaseTarget).size(), 1u);
  EXPECT_TRUE(has_report(rig.seen(), 0, 6, "Reconnecting..."));
  EXPECT_TRUE(has_report(rig.seen(), 0, 7, "Waiting for device ready..."));
  // The old handle's port is gone, so the bridge is checked on the handle that the reconnect
  // registered under the same name.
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
  // The record [1,3,240,17] becomes B1N3 with code 17, printed as 0x0011. The record [2,1,0,5] has
  // 0 as its third value and is left out, although its last value is not 0.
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
    // While the device is away the manager may have no handle, and then the first one serves. The
    // refusal must be the same either way, since the lock goes by device and not by handle.
    auto current = rig.manager->device("dev");
    // The context names no firmware file, so getting the busy error also shows that the lock is
    // tested before the file is needed.
    auto second = run_with(executor::ExecuteContext{current ? *current : *device, {}, {}, {}},
                           UpgradeOptions{rig.timings, rig.manager});
    // Runs inline up to its refusal; it never suspends before it.
    auto done = rig.rt->block_on(std::move(second));
    // Success and a run that yielded no result are both recorded as "not refused", so either one
    // breaks the comparison below.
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
  // The refused runs must not release a lock they failed to take; the last record is the release
  // by the run that held it.
  EXPECT_EQ(records.back().message, "Upgrade lock released for device 'dev'");

  // A run dropped by its caller's time limit in the erase: count restored, lock free.
  rig.sim.upgrade(R"("erase_ms":5000)");
  auto again = rig.manager->device("dev");
  ASSERT_TRUE(again);
  // Otherwise the report at 4 percent would start another nested run inside this one.
  rig.on_report = nullptr;
  const auto before = count_of(*again);
  // Here the request runs itself and gets its executor from the registry, which would use the
  // product timings. The factory puts the scaled ones in place for the rest of the test.
  executor_registry::testing::ScopedFactory factory("upgrade", [&](executor::ExecuteContext c) {
    return run_with(std::move(c), UpgradeOptions{rig.timings, rig.manager});
  });
  auto limited = base::with_timeout(rig.request(*again, file).run(), 400ms);
  auto timed = rig.rt->block_on(std::move(limited));
  // The outer value says that the runtime finished the task, the inner one whether the upgrade
  // ended within its limit.
  ASSERT_TRUE(timed);
  EXPECT_FALSE(timed->has_value()) << "the time limit ends it";
  // The erase raises the count, so equality shows that dropping the unfinished run undid the
  // change, with no code after the wait to do it.
  EXPECT_EQ(count_of(*again), before);
  EXPECT_NE(UpgradeLockGuard::try_lock(rig.sn, "dev"), nullptr);
}

/// Bytes this process has read with read() and its kin so far (the
/// kernel's count, sparse files included).
std::optional<std::uint64_t> bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // Each line is a word followed by a number. The loop ends at the first line that does not fit,
  // and a file that cannot be opened ends it at once, both giving no value.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

TEST(UpgradeSim, RefusalsBeforeAndAtTheStart) {
  Rig rig(Link::Udp, "glove");
  auto device = rig.connect();
  ASSERT_TRUE(device) << device.error().message();
  kivo::log::ScopedCapture cap("info");
  // An empty image, and a sparse one past the requests' 32-bit size fields,
  // fail after the first report, refused by their size: nothing is read.
  struct Case {
    const char* name;
    std::uintmax_t size;
    const char* expected;
  };
  // The largest size that fits in 32 bits is 4294967295, and 4831838208 lies above it.
  const Case cases[] = {
      {"empty.bin", 0, "Internal error: Firmware data is empty"},
      {"huge.bin", 4'831'838'208, "Internal error: Firmware data is too large: 4831838208 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = rig.files.path() / c.name;
    std::ofstream(image).close();
    // Growing the file this way writes no data, so the huge image takes up next to no disk space.
    std::filesystem::resize_file(image, c.size);
    auto b = rig.request(*device, image.string());
    // Two parameters have the wrong type, text for a u32 and a u32 for a bool, and must be logged
    // without stopping the run. The device_type is a proper u16 and must pass without a log line.
    b.param("slave_bitmap", executor::ExecuteValue::from_text("x"));
    b.param("upgrade_self", executor::ExecuteValue::from_u32(1));
    b.param("device_type", executor::ExecuteValue::from_u16(3));
    const auto before = bytes_read_so_far();
    ASSERT_TRUE(before) << "no read count in /proc/self/io";
    EXPECT_EQ(error_text(rig.run(std::move(b))), c.expected);
    // The limit of 64 MiB leaves room for other reads in the process but is far below the huge
    // image. If the second count cannot be read, the maximum stands in for it, and the check fails
    // instead of passing by chance.
    EXPECT_LT(bytes_read_so_far().value_or(UINT64_MAX) - *before, 64u << 20);
    const auto reports = rig.seen();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(has_report(reports, 0, 0, "Preparing..."));
    // Cleared under the lock that guards the reports, so that the next case counts its own report
    // alone.
    std::lock_guard lock(rig.reports_mutex);
    rig.reports.clear();
  }
  for (const char* kind : {"slave_bitmap' present but type mismatch (expected u32)",
                           "upgrade_self' present but type mismatch (expected bool)"}) {
    // Two cases with one message each make two.
    EXPECT_EQ(cap.find(kind, kEntryTarget).size(), 2u) << kind;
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
  // The path does not exist either, so an error that names the resource shows that the resource
  // check comes before the file is opened.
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
  // The byte after the version is the number of failed polls allowed, held between 1 and 30: 0
  // becomes 1, 0x1f (31) becomes 30, and 7 stays. A failed read or a value cut short after the
  // version gives the fallback, 3, or 5 for a joint device.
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
    // A new object for each case, so that a limit negotiated earlier cannot pass for a fallback.
    UpgradeBase base(*device, rig.manager, rig.timings);
    auto negotiated = rig.rt->block_on(base.negotiate_capability(c.joint, 2));
    // Negotiation succeeds even when the resource cannot be read, so a device without a usable
    // capability can still be upgraded.
    ASSERT_TRUE(negotiated);
    EXPECT_EQ(base.max_poll_failures, c.expected);
  }
}

// A field left out of the list below takes its own default and so compares equal to itself. A new
// timing is pinned only once it is listed here.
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
  // No code at all and code 0 have different texts. A code without a text of its own, such as 300,
  // still shows its number, 0x012C.
  EXPECT_EQ(upgrade_error_text(std::nullopt), "Unknown error (no error code)");
  EXPECT_EQ(upgrade_error_text(9), "Flash erase failed (code=0x0009)");
  EXPECT_EQ(upgrade_error_text(255), "Device internal error (code=0x00FF)");
  EXPECT_EQ(upgrade_error_text(0), "Unknown error (code=0x0000)");
  EXPECT_EQ(upgrade_error_text(300), "Unknown error (code=0x012C)");
  EXPECT_EQ(upgrade_error_text(12), "Slave upgrade failed (joint/tactile node failure) (code=0x000C)");

  // Device progress above 100 goes in unchanged; the sum saturates.
  EXPECT_EQ(scaled_percent(5, 50 * 0.03F), 6);
  // Fractions are dropped: 5 + 1.5 gives 6 above, and 5 + 3 gives 8 here. The last sum, 250 + 51 =
  // 301, does not fit in a byte and stops at 255 instead of wrapping round to 45.
  EXPECT_EQ(scaled_percent(5, 100 * 0.03F), 8);
  EXPECT_EQ(scaled_percent(60, 200 * 0.2F), 100);
  EXPECT_EQ(scaled_percent(250, 255.0F * 0.2F), 255);

  // After the leading 0x02 come the device type in two bytes, the bitmap with its lowest byte
  // first (EF BD F7 00 for 0x00F7BDEF) and the upgrade_self flag as 1.
  EXPECT_EQ(bundle_block({0x00F7BDEF, 0, true}),
            (std::array<std::uint8_t, 8>{0x02, 0x00, 0x00, 0xEF, 0xBD, 0xF7, 0x00, 0x01}));

  using device::BackendKind;
  struct Case {
    BackendKind backend;
    const char* env;
    std::size_t expected;
    bool warned;
  };
  // Sizes from 1 to 2035 are accepted on a networked backend. Anything else there falls back to
  // 1400 with a warning, while an unset variable does so silently. The other backends ignore the
  // variable, so a valid 512 neither changes their size nor draws a warning.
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
