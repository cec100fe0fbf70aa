// End to end: the simulated second hand over loopback UDP, its realtime
// frames pushed by the test, joint streams read through the SDK device handle.
#include <atomic>
#include <optional>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/support.hpp"
#include "client/tests/sim_process.hpp"
#include "core/payload/codec.hpp"
#include "sdk/families/hand2/family.hpp"
#include "sdk/families/hand2/handlers.hpp"
#include "sdk/hub/descriptors.hpp"
#include "sdk/hub/handler.hpp"
#include "sdk/manager/manager.hpp"

namespace kivo::sdk::families::hand2::handlers {
namespace {

namespace s = core::schema;
using namespace std::chrono_literals;

using kivo::testing::hex;

// Factory calls, counted around the real factories.
std::atomic<int> g_state_calls{0}, g_diagnostics_calls{0};

// The hub slot takes the address of a plain function, which cannot carry state of its own, so the
// count lives in a global. The arguments are passed on unchanged, and the stream behaves as with
// the real factory.
SdkResult<std::unique_ptr<hub::Handler>> counted_states(std::shared_ptr<SdkParamStore> st,
                                                        hub::DependencyValues v) {
  ++g_state_calls;
  return spawn_joint_states(std::move(st), std::move(v));
}

SdkResult<std::unique_ptr<hub::Handler>> counted_diagnostics(std::shared_ptr<SdkParamStore> st,
                                                             hub::DependencyValues v) {
  ++g_diagnostics_calls;
  return spawn_joint_diagnostics(std::move(st), std::move(v));
}

/// A manager, one simulated second hand connected as "hand2", and the
/// counting factories in the hub's slots.
struct Rig {
  // Starts from a running simulator, then creates the manager, swaps the factories and connects,
  // in that order. If the simulator did not start or the connection failed, `device` stays empty,
  // and each test stops at its `ASSERT_TRUE(rig.device)`.
  explicit Rig(std::vector<std::string> sim_args) : sim(std::move(sim_args)) {
    manager = SdkManager::create(manager::ManagerPorts{});  // installs the real factories
    // Has to come after `create`, which would otherwise put the real factories back over the
    // counting ones.
    EXPECT_TRUE(hub::install_handler(kind_code(core::frame::DeviceKind::Hand2), "joint_states",
                                     &counted_states));
    EXPECT_TRUE(hub::install_handler(kind_code(core::frame::DeviceKind::Hand2), "joint_diagnostics",
                                     &counted_diagnostics));
    // The counters are globals and outlive a rig, so each test starts them from zero.
    g_state_calls = 0;
    g_diagnostics_calls = 0;
    ConnectOptions options;
    options.enable_bridge = false;
    options.auto_time_sync_interval_ms = std::nullopt;
    if (sim.ok()) {
      auto d = manager->connect(AddressTarget{sim.address()}, "hand2", options);
      EXPECT_TRUE(d) << d.error().message();
      if (d) device.emplace(std::move(*d));
    }
  }
  // Lets go of the device handle before disconnecting it. The handler slots outlive the rig, so
  // the real factories are registered again for whatever runs next in this process.
  ~Rig() {
    device.reset();
    (void)manager->disconnect("hand2");
    hand2::register_hand2_handlers();
  }

  /// Open streams of `path` at the simulated device.
  int streams(std::string_view path) {
    // Asks the simulator itself, so the number shows what reached the device and not what the SDK
    // believes. `path` goes into the pattern unescaped and must hold no regex characters; the
    // names used here are letters and underscores.
    const auto state = sim.command(R"({"cmd":"state"})");
    const std::regex entry(fmt::format(R"x("path":\s*"{}")x", path));
    return static_cast<int>(std::distance(std::sregex_iterator(state.begin(), state.end(), entry),
                                          std::sregex_iterator()));
  }
  // Sends the payload as hex inside a JSON command and checks that the simulator accepted it. The
  // doubled braces are literal braces to `fmt`.
  void push(std::string_view path, std::span<const std::uint8_t> payload) {
    const auto answer =
        sim.command(fmt::format(R"({{"cmd":"push","path":"{}","hex":"{}"}})", path, hex(payload)));
    EXPECT_NE(answer.find(R"("ok": true)"), std::string::npos) << answer;
  }

  // Declared first, so the temporary home is there before the simulator and the manager start and
  // goes away after both.
  kivo::testing::TempHome home;
  client::testing::SimProcess sim;
  std::shared_ptr<SdkManager> manager;
  std::optional<Device> device;
};

// Every field gets a value derived from `seq` and `k`, so a swapped field or a stale frame shows.
// For seq 2 and k 3, x is 2.03: node 16, status 203, position 2.03, velocity -2.03, effort 4.06,
// current 6.09, error 5. Node ids run down from 19, so sorting the entries would be noticed.
s::RealtimeStreamFrame realtime_frame(std::uint32_t seq) {
  s::RealtimeStreamFrame f{{seq, 1000ULL * seq, "hand2"}, 20, {}};
  for (std::uint8_t k = 0; k < 20; ++k) {
    const float x = static_cast<float>(seq) + 0.01F * static_cast<float>(k);
    f.joints.push_back({static_cast<std::uint8_t>(19 - k), seq * 100U + k, x, -x, 2 * x, 3 * x,
                        24.0F + x, 40.0F + x, static_cast<std::uint16_t>(seq + k)});
  }
  return f;
}

TEST(Hand2Sim, BothJointStreamsShareOneRealtimeSubscription) {
  // The device's own realtime frames paused: only the test's reach the host.
  Rig rig({"--kind", "hand2", "--set", R"({"cmd":"streams","on":false})"});
  ASSERT_TRUE(rig.device);
  // The optional wraps the whole subscribe result, so that `reset()` can end each subscription at
  // a chosen point further down.
  std::optional states(rig.device->subscribe<s::JointStateFrame>("joint_states"));
  std::optional diagnostics(rig.device->subscribe<s::JointDiagnosticsFrame>("joint_diagnostics"));
  ASSERT_TRUE(*states) << states->error().message();
  ASSERT_TRUE(*diagnostics) << diagnostics->error().message();
  // Both streams are derived from the same device stream, so two subscriptions on the host must
  // open only one at the simulator.
  EXPECT_EQ(rig.streams("realtime_stream"), 1);

  for (std::uint32_t seq = 1; seq <= 5; ++seq) {
    const auto in = realtime_frame(seq);
    // One pushed frame must come out of both handlers, each with its own share of the fields and
    // with header and entry order unchanged.
    rig.push("realtime_stream", core::payload::postcard_encode(in));
    auto js = (*states)->recv_blocking(10s);
    auto jd = (*diagnostics)->recv_blocking(10s);
    ASSERT_TRUE(js) << js.error().message();
    ASSERT_TRUE(jd) << jd.error().message();
    EXPECT_EQ(js->header, in.header);
    EXPECT_EQ(jd->header, in.header);
    ASSERT_EQ(js->joints.size(), 20U);
    ASSERT_EQ(jd->joints.size(), 20U);
    EXPECT_EQ(js->num_joints, 20);
    EXPECT_EQ(jd->num_joints, 20);
    for (std::size_t k = 0; k < 20; ++k) {
      const auto& e = in.joints[k];
      EXPECT_EQ(js->joints[k],
                (s::JointStateEntry{e.nid, e.pos_rad_jnt_fb, e.vel_rad_s_jnt_fb, e.effort}));
      EXPECT_EQ(jd->joints[k],
                (s::JointDiagnosticsEntry{e.nid, e.status_word, e.current, e.vbus_v_fb,
                                          e.mcu_temp_c_fb, e.error_code_current}));
    }
  }

  // A second subscriber shares the running handler.
  std::optional more(rig.device->subscribe<s::JointStateFrame>("joint_states"));
  ASSERT_TRUE(*more) << more->error().message();
  // Still one factory call for each stream after the third subscription: `more` joined the handler
  // that `states` had started.
  EXPECT_EQ(g_state_calls, 1);
  EXPECT_EQ(g_diagnostics_calls, 1);
  rig.push("realtime_stream", core::payload::postcard_encode(realtime_frame(6)));
  EXPECT_EQ((*more)->recv_blocking(10s)->header.seq, 6U);
  EXPECT_EQ((*states)->recv_blocking(10s)->header.seq, 6U);

  // Both readers of the joint states go first, which ends the need for that handler while the
  // diagnostics still read the shared stream.
  states.reset();
  more.reset();
  EXPECT_EQ(rig.streams("realtime_stream"), 1);  // diagnostics still hold it
  diagnostics.reset();
  // Retried instead of read once, as the end of the stream may reach the simulator only after
  // `reset()` has returned.
  EXPECT_TRUE(kivo::testing::eventually([&] { return rig.streams("realtime_stream") == 0; }));
}

TEST(Hand2Sim, ADevicesOwnJointStatesIsSubscribedDirectly) {
  Rig rig({"--kind", "hand2", "--fixture", KIVO_HAND2_REAL_FIXTURE});
  ASSERT_TRUE(rig.device);
  auto states = rig.device->subscribe<s::JointStateFrame>("joint_states");
  ASSERT_TRUE(states) << states.error().message();
  // This device offers joint_states itself, so the subscription opens that stream and leaves the
  // realtime stream alone.
  EXPECT_EQ(rig.streams("joint_states"), 1);
  EXPECT_EQ(rig.streams("realtime_stream"), 0);

  const s::JointStateFrame frame{{4, 40, "own"}, 1, {{9, 0.5F, 0.25F, 1.0F}}};
  rig.push("joint_states", core::payload::postcard_encode(frame));
  auto got = states->recv_blocking(10s);
  ASSERT_TRUE(got) << got.error().message();
  // The frame arrives exactly as pushed, and the factory count of 0 confirms that no handler stood
  // in between.
  EXPECT_EQ(*got, frame);
  EXPECT_EQ(g_state_calls, 0);
}

}  // namespace
}  // namespace kivo::sdk::families::hand2::handlers
