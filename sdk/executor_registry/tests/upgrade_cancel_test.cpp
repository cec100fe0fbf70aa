#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/testing/support.hpp"
#include "sdk/executor_registry/tests/upgrade_rig.hpp"

// A cancelled upgrade, stage by stage, against the simulated device, which
// records the control actions and chunks in the order they came.
namespace kivo::sdk::executor_registry::executors::upgrade {
namespace {

using testing::count_of;
using testing::error_text;
using testing::fast_timings;
using testing::Link;
using testing::Report;
using testing::Rig;

using namespace std::chrono_literals;
using kivo::testing::eventually;

const std::string kCancelled = "Execute error [upgrade] (0x000A): Upgrade cancelled by user";
const std::string kLate =
    kCancelled + " after the whole image was sent; the device finishes the upgrade on its own";

/// `"requests": [...]` as the simulated device answers it: what it was sent, in order.
std::string requests_json(const std::vector<std::string>& requests) {
  std::string out = R"("requests": [)";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    out += fmt::format(R"({}"{}")", i == 0 ? "" : ", ", requests[i]);
  }
  return out + "]";
}

/// "prepare <size>", one "chunk <offset>" for each of the first `sent`
/// chunks, then `last` when given.
std::vector<std::string> requests(std::size_t size, std::size_t sent, const char* last = nullptr) {
  std::vector<std::string> out{fmt::format("prepare {}", size)};
  for (std::size_t i = 0; i < sent; ++i) out.push_back(fmt::format("chunk {}", i * 1400));
  if (last != nullptr) out.emplace_back(last);
  return out;
}

struct CancelCase {
  const char* what;
  Link link;
  bool bridge;
  const char* knobs;
  std::size_t image;
  /// Cancelled on the run's task at the report of this state and percent...
  std::optional<std::pair<unsigned, unsigned>> at_report;
  /// ...or from another thread once this line is logged.
  const char* at_log;
  /// The erase and the processing poll wait 20 s at a time: only a cancel
  /// that wakes the wait ends them sooner.
  bool long_waits;
  std::string expected;
  std::vector<std::string> requests;
  Report last;
};

std::vector<CancelCase> cancel_cases() {
  return {
      {"before the transfer", Link::Udp, false, "", 2000, std::pair{0u, 9u}, nullptr, false,
       kCancelled, requests(2000, 0, "cancel"), {0, 9, "Upgrade cancelled"}},
      {"mid-transfer", Link::Udp, false, "", 28000, std::pair{1u, 18u}, nullptr, false, kCancelled,
       requests(28000, 5, "cancel"), {1, 18, "Upgrade cancelled"}},
      {"in the erase wait", Link::Udp, false, R"("erase_ms":60000)", 2000, std::pair{0u, 5u},
       nullptr, true, kCancelled, requests(2000, 0, "cancel"), {0, 5, "Upgrade cancelled"}},
      // Connected again without the bridge during the erase: the cancel brings it back.
      {"after an erase reconnect", Link::Pty, true, R"("erase_reboot":true,"erase_ms":200)", 1500,
       std::pair{0u, 7u}, nullptr, false, kCancelled, requests(1500, 0, "cancel"),
       {0, 7, "Upgrade cancelled"}},
      // Past the last chunk the device is left to finish: no Cancel.
      {"in the processing poll", Link::Udp, false, "", 3000, std::nullopt,
       "Waiting for device processing", true, kLate, requests(3000, 3),
       {1, 45, "Upgrade cancelled; the device finishes the upgrade on its own"}},
  };
}

/// Runs the case's upgrade and cancels it where the case says: the result
/// and how long the run took after the cancel.
std::pair<SdkResult<executor::ExecuteOutcome>, std::optional<std::chrono::steady_clock::duration>>
run_cancelled(Rig& rig, const Device& device, const CancelCase& c,
              const kivo::log::ScopedCapture& cap) {
  auto request = rig.request(device, rig.write_firmware(c.image));
  const auto token = request.cancel;
  std::mutex at_mutex;
  std::optional<std::chrono::steady_clock::time_point> cancelled_at;
  const auto cancel_now = [&] {
    std::lock_guard lock(at_mutex);
    if (cancelled_at) return;
    cancelled_at = std::chrono::steady_clock::now();
    token.cancel();
  };
  rig.on_report = [&](const Report& r) {
    if (c.at_report && *c.at_report == std::pair{r.state, r.percent}) cancel_now();
  };
  std::thread canceller;
  if (c.at_log) {
    canceller = std::thread([&] {
      if (eventually([&] { return !cap.find(c.at_log, kBaseTarget).empty(); }, 30s)) cancel_now();
    });
  }
  auto result = rig.run(std::move(request));
  const auto ended = std::chrono::steady_clock::now();
  if (canceller.joinable()) canceller.join();
  rig.on_report = nullptr;
  std::lock_guard lock(at_mutex);
  if (!cancelled_at) return {std::move(result), std::nullopt};
  return {std::move(result), ended - *cancelled_at};
}

/// What the device and the SDK are left with after the case's cancel.
void check_cancelled(Rig& rig, const CancelCase& c, const kivo::log::ScopedCapture& cap) {
  const auto reports = rig.seen();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().state, c.last.state);
  EXPECT_EQ(reports.back().percent, c.last.percent);
  EXPECT_EQ(reports.back().message, c.last.message);
  const auto state = rig.sim.upgrade();
  EXPECT_NE(state.find(requests_json(c.requests)), std::string::npos) << state;
  EXPECT_EQ(cap.find("Upgrade lock released for device 'dev'", kBaseTarget).size(), 1u);
  if (c.expected == kLate) {
    // The device goes on to its reboot.
    EXPECT_TRUE(
        eventually([&] { return rig.sim.upgrade().find(R"("reboots": 1)") != std::string::npos; }));
    return;
  }
  auto now = rig.manager->device("dev");
  ASSERT_TRUE(now);
  EXPECT_EQ(count_of(*now), 3u) << "the session timeout count is restored";
  EXPECT_EQ(now->enable_bridge(), c.bridge);
  // And the device takes a new upgrade.
  rig.sim.upgrade(R"("erase_ms":100,"erase_reboot":false)");
  rig.timings = fast_timings();
  const auto again = rig.run(rig.request(*now, rig.write_firmware(2000)));
  EXPECT_TRUE(again) << error_text(again);
}

TEST(UpgradeSim, CancelStopsEachStage) {
  for (const auto& c : cancel_cases()) {
    SCOPED_TRACE(c.what);
    Rig rig(c.link, "glove", c.knobs);
    if (c.long_waits) {
      rig.timings.erase_timeout = 60s;
      rig.timings.erase_receive = 20s;
      rig.timings.poll_interval = 20s;
    }
    auto device = rig.connect(c.bridge);
    ASSERT_TRUE(device) << device.error().message();
    kivo::log::ScopedCapture cap("info");
    auto [result, after_cancel] = run_cancelled(rig, *device, c, cap);
    EXPECT_EQ(error_text(result), c.expected);
    ASSERT_TRUE(after_cancel) << "never cancelled";
    // Far below the 20 s a wait takes when only its end looks at the token.
    EXPECT_LT(*after_cancel, 8s);
    check_cancelled(rig, c, cap);
  }
}

}  // namespace
}  // namespace kivo::sdk::executor_registry::executors::upgrade
