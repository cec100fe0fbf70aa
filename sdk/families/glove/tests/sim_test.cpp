// End to end: the simulated glove over loopback UDP, EMF frames of a known
// hand pose pushed by the test, skeletons read through the SDK device handle.
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/support.hpp"
#include "client/tests/sim_process.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/glove/testing/emf_dipole.hpp"
#include "sdk/families/glove/testing/hand_fk.hpp"
#include "sdk/manager/manager.hpp"

namespace kivo::sdk::families::glove {
namespace {

using namespace std::chrono_literals;

using kivo::testing::hex;

TEST(GloveSim, TheDeviceHandleDeliversSkeletons) {
  kivo::testing::TempHome home;
  client::testing::SimProcess sim({"--kind", "glove"});
  ASSERT_TRUE(sim.ok());
  // Only the frames this test pushes reach the pipeline.
  sim.command(R"({"cmd":"streams","on":false})");
  auto manager = SdkManager::create(manager::ManagerPorts{});
  ConnectOptions options;
  options.enable_bridge = false;
  options.auto_time_sync_interval_ms = std::nullopt;
  auto device = manager->connect(AddressTarget{sim.address()}, "glove", options);
  ASSERT_TRUE(device) << device.error().message();

  std::optional skeletons(device->subscribe<core::schema::HandSkeleton>("hand_skeleton"));
  ASSERT_TRUE(*skeletons) << skeletons->error().message();
  ASSERT_TRUE(kivo::testing::eventually([&] {
    return std::regex_search(sim.command(R"({"cmd":"state"})"), std::regex(R"("path":\s*"emf_raw_data")"));
  }));

  // The fixture's calibration is the generator's default one; its hand side is "right".
  testing::EmfDipoleGenerator gen;
  testing::HandFk fk(builtin_hand_model(true)->text);
  // Thumb abducted: its coil clearly on the side the first frame settles channel 0 on.
  std::array<double, 21> theta{};
  theta[2] = -0.4;
  fk.set_theta(theta);
  std::vector<core::schema::Pose> coils;
  for (const auto& p : fk.coil_frame().poses) coils.push_back(p.pose);
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    const auto payload = testing::encode_frame(gen.published_frame(coils, true, seq, 1000 * seq));
    const auto answer = sim.command(
        fmt::format(R"({{"cmd":"push","path":"emf_raw_data","hex":"{}"}})", hex(payload)));
    ASSERT_NE(answer.find(R"("ok": true)"), std::string::npos) << answer;
    auto skeleton = (*skeletons)->recv_blocking(20s);
    ASSERT_TRUE(skeleton) << skeleton.error().message();
    EXPECT_EQ(skeleton->header.seq, seq);
    EXPECT_EQ(skeleton->header.frame_id, "r_wrist");
    ASSERT_EQ(skeleton->joints.size(), 21u);
    EXPECT_EQ(skeleton->joints[20].name, "pinky_tip");
    EXPECT_GT(skeleton->joints[0].confidence, 0.9F);
  }
  skeletons.reset();
  EXPECT_TRUE(manager->disconnect("glove"));
}

}  // namespace
}  // namespace kivo::sdk::families::glove
