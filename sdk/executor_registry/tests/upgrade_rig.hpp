#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "client/manager/device_entry.hpp"
#include "sdk/executor_registry/executors/upgrade/entry.hpp"
#include "sdk/executor_registry/registry.hpp"
#include "sdk/executor_registry/tests/upgrade_sim.hpp"
#include "sdk/manager/client_port.hpp"
#include "sdk/manager/tests/fakes.hpp"

// The upgrade tests' rig: an SDK manager that finds the simulated device,
// a runtime to run upgrades on and the reports they gave.
namespace kivo::sdk::executor_registry::executors::upgrade::testing {

using namespace std::chrono_literals;

/// The product's time limits scaled down for the simulated device.
inline UpgradeTimings fast_timings() {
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
  kivo::testing::TempHome home;
  kivo::testing::TempDir files{"kivo-fw"};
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
      : sim(args(l, kind, fixture)),
        link(l),
        sn(kind == "hand2" ? "HND2-SIM-0001" : "KG1K-SIM-0001") {
    auto port = std::make_shared<manager::DeviceManagerPort>(devices);
    manager = SdkManager::create(
        manager::ManagerPorts{port, std::make_shared<SimDiscovery>(sim, link),
                              std::make_shared<sdk::testing::FakeNative>(), manager::no_network(),
                              nullptr, std::make_shared<NoDeviceLog>()});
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

/// The run's error text, "ok" on success.
inline std::string error_text(const SdkResult<executor::ExecuteOutcome>& r) {
  return r ? std::string("ok") : r.error().message();
}

/// Whether `reports` hold one with this state, percent and message.
inline bool has_report(const std::vector<Report>& reports, unsigned state, unsigned percent,
                       std::string_view message) {
  return std::ranges::any_of(reports, [&](const Report& r) {
    return r.state == state && r.percent == percent && r.message == message;
  });
}

/// The device's session timeout count.
inline std::uint32_t count_of(const Device& d) { return d.client()->session_timeout_count(); }

}  // namespace kivo::sdk::executor_registry::executors::upgrade::testing
