// The glove pipeline on a real hub, the glove a FakeClient: what one
// subscription starts, what the handlers share, and what the last release
// gives back.
#include <gtest/gtest.h>

#include <set>

#include "base/log.hpp"
#include "base/testing/support.hpp"
#include "core/payload/codec.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/glove/handlers/hand_joint_angles.hpp"
#include "sdk/families/glove/handlers/imu_fusion.hpp"
#include "sdk/families/glove/testing/emf_dipole.hpp"
#include "sdk/families/glove/testing/hand_fk.hpp"
#include "sdk/families/glove/testing/imu_samples.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/hub/descriptors.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"

namespace kivo::sdk::families::glove {
namespace {

using namespace std::chrono_literals;
using hub::EntryKind;
constexpr std::uint8_t kKindGlove = kind_code(core::frame::DeviceKind::Glove);
using sdk::testing::FakeClient;
using sdk::testing::kGet;
using sdk::testing::kSub;

constexpr std::string_view kSn = "GLV1-HUB-0001";

// Gives nullopt both when nothing arrives within 20 seconds and when the item does not decode as
// T, so a failed ASSERT on the result does not tell the two apart. Each call takes one item off
// the receiver.
template <class T>
std::optional<T> read(hub::HubReceiver& rx) {
  auto item = rx.recv_blocking(20s);
  if (!item) return std::nullopt;
  auto value = core::payload::postcard_decode<T>(*item);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Subscribes to two outputs that both rest on hand_joint_angles, feeds three frames made from a
// known hand pose, then releases the outputs one at a time. The reference counts show the sharing
// on the way up and the letting go on the way down.
TEST(GloveOnTheHub, SkeletonAndTipsShareOneSolveAndLetEverythingGo) {
  // Opened before anything starts, because the closing messages checked at the end are looked up
  // in this capture.
  log::ScopedCapture capture;
  install_families();
  auto hub = hub::SubscriptionHub::create();
  testing::EmfDipoleGenerator gen;
  auto client = std::make_shared<FakeClient>(
      std::string(kSn), std::vector<sdk::testing::TableRow>{{"emf_raw_data", 0x0104, 0, kSub, false},
                                                             {"emf_calib_data", 0x010a, 0, kGet, false},
                                                             {"hand_side", 0x000c, 0, kGet, false}});
  // Both replies are in place before the client is registered, so whatever a subscription starts
  // can already read the calibration and the hand side.
  client->set_reply("emf_calib_data", gen.calibration_bytes());
  client->set_reply("hand_side", core::payload::postcard_encode(std::string("right")));
  auto store = std::make_shared<SdkParamStore>(std::string(kSn), kKindGlove, "", ParamTable{});
  hub->register_client(kSn, kKindGlove, store, client);

  auto subscribe = [&](std::string_view name) {
    // The descriptor is dereferenced straight away, so the name must be one that the glove family
    // has registered; install_families has to come first.
    return hub->subscribe_virtual(kSn, name, *hub::find_descriptor(kKindGlove, name), kKindGlove,
                                  *client);
  };
  auto skeleton = subscribe("hand_skeleton");
  ASSERT_TRUE(skeleton) << skeleton.error().message();
  auto tips = subscribe("tip_poses");
  ASSERT_TRUE(tips) << tips.error().message();
  // One reference comes from hand_skeleton and one from tip_poses. Further up the count falls back
  // to one, since the single hand_joint_angles entry is all that reads emf_poses, and the device
  // sees a single emf_raw_data subscription.
  EXPECT_EQ(hub->ref_count(EntryKind::Virtual, kSn, "hand_joint_angles"), 2u);
  EXPECT_EQ(hub->ref_count(EntryKind::Virtual, kSn, "emf_poses"), 1u);
  EXPECT_EQ(client->subscribe_calls("emf_raw_data"), 1u);

  // The right-hand model, to match the "right" that the client answers for hand_side; the r_wrist
  // frame names below depend on the same choice.
  testing::HandFk fk(builtin_hand_model(true)->text);
  // Thumb abducted: its coil clearly on the side the first frame settles channel 0 on.
  std::array<double, 21> theta{};
  theta[2] = -0.4;
  fk.set_theta(theta);
  const auto coils = fk.coil_frame();
  std::vector<core::schema::Pose> published;
  for (const auto& p : coils.poses) published.push_back(p.pose);
  // Each frame is read from both outputs before the next one is fed, so the headers can be
  // compared one to one. Frame 3, for example, carries timestamp 300 and must come out of both as
  // {3, 300, "r_wrist"}.
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    ASSERT_EQ(client->feed("emf_raw_data", base::Bytes(testing::encode_frame(
                                               gen.published_frame(published, true, seq, 100 * seq)))),
              1u);
    auto s = read<core::schema::HandSkeleton>(skeleton->receiver);
    auto t = read<core::schema::FingertipPoses>(tips->receiver);
    ASSERT_TRUE(s && t);
    EXPECT_EQ(s->header, (core::schema::FrameHeader{seq, 100u * seq, "r_wrist"}));
    EXPECT_EQ(t->header, (core::schema::FrameHeader{seq, 100u * seq, "r_wrist"}));
    // Both came from the one solve of the one joint-angle handler: each
    // fingertip is its finger's last skeleton joint.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(t->poses[i].pose, s->joints[4 * i + 4].pose);
  }

  // Dropping the skeleton gives back one of the two references on hand_joint_angles; the solve has
  // to stay up for tip_poses.
  hub->release(skeleton->ref);
  EXPECT_EQ(hub->ref_count(EntryKind::Virtual, kSn, "hand_joint_angles"), 1u);
  hub->release(tips->ref);
  // The last release must take down the whole chain: the two outputs subscribed here and also
  // hand_joint_angles and emf_poses, which were only started on their behalf.
  for (auto name : {"hand_skeleton", "tip_poses", "hand_joint_angles", "emf_poses"}) {
    EXPECT_FALSE(hub->ref_count(EntryKind::Virtual, kSn, name)) << name;
  }
  EXPECT_FALSE(hub->ref_count(EntryKind::Shared, kSn, "emf_raw_data"));
  // The one device subscription is cancelled exactly once, although two outputs depended on it.
  EXPECT_EQ(client->cancels(1).size(), 1u);
  EXPECT_EQ(client->open_streams("emf_raw_data"), 0u);
  // Every handler ends by itself, each at its input's end.
  auto closed = [&](std::string_view module, std::string_view message) {
    // The handlers log their end in their own time after the release, hence the polling. The
    // emptiness test must come before the [0], and the target is compared too, so the message
    // counts only if it came from the expected module.
    return kivo::testing::eventually([&] {
      return !capture.find(message).empty() &&
             capture.find(message)[0].target ==
                 fmt::format("kivo_sdk::devices::kivo_glove::handlers::{}", module);
    });
  };
  EXPECT_TRUE(closed("emf_poses", "EMF poses handler: source closed"));
  EXPECT_TRUE(closed("hand_joint_angles", "hand_joint_angles handler: source closed"));
  EXPECT_TRUE(closed("hand_skeleton", "hand_skeleton handler: source closed"));
  EXPECT_TRUE(closed("tip_poses", "tip_poses handler: source closed"));
  hub->unregister_device(kSn);
}

// A glove of the FakeClient kind with its six raw IMU streams.
std::shared_ptr<FakeClient> imu_glove(hub::SubscriptionHub& hub, const std::string& sn,
                                      std::string_view side) {
  // The six streams share one id, 0x0105, and differ only in their path, so the tests address a
  // stream by its full name, such as "imu_raw/palm".
  std::vector<sdk::testing::TableRow> table{{"hand_side", 0x000c, 0, kGet, false}};
  for (auto part : {"palm", "thumb", "index", "middle", "ring", "pinky"})
    table.push_back({std::string("imu_raw/") + part, 0x0105, 0, kSub, false});
  auto client = std::make_shared<FakeClient>(sn, std::move(table));
  // Set before the registration below, so the side can be read from the first subscription on.
  client->set_reply("hand_side", core::payload::postcard_encode(std::string(side)));
  hub.register_client(sn, kKindGlove, std::make_shared<SdkParamStore>(sn, kKindGlove, "", ParamTable{}),
                      client);
  // The caller keeps this pointer next to the hub's use of the client: it is how a test feeds
  // samples and counts subscriptions and cancels.
  return client;
}

// The tf output rests on the palm's fused stream, and the same stream is also subscribed directly.
// The test checks that the two share one fusion and that the six parts keep separate filter
// states.
TEST(GloveOnTheHub, WaistTransformsShareThePalmFusionAndEachPartFusesAlone) {
  install_families();
  auto hub = hub::SubscriptionHub::create();
  const std::string sn = "GLV1-HUB-IMU";
  auto client = imu_glove(*hub, sn, "right");
  auto subscribe = [&](std::string_view name) {
    return hub->subscribe_virtual(sn, name, *hub::find_descriptor(kKindGlove, name), kKindGlove,
                                  *client);
  };
  auto tf = subscribe("tf");
  ASSERT_TRUE(tf) << tf.error().message();
  std::vector<hub::HubSubscription> parts;
  // Subscribed in kParts order, so parts[i], up[i] and kParts[i] refer to the same part in the
  // loops below.
  for (auto part : handlers::imu_fusion::kParts) {
    auto s = subscribe("imu_data/" + std::string(part));
    ASSERT_TRUE(s) << s.error().message();
    parts.push_back(std::move(*s));
  }
  // One reference is held by tf and one by the direct subscription, while the raw palm stream is
  // opened on the device once.
  EXPECT_EQ(hub->ref_count(EntryKind::Virtual, sn, "imu_data/palm"), 2u);
  EXPECT_EQ(client->subscribe_calls("imu_raw/palm"), 1u);

  // Each part first sees gravity along another axis and levels to it alone.
  const std::array<core::schema::Vector3F64, 6> up{{{0, 0, 9.81},
                                                    {0, 9.81, 0},
                                                    {9.81, 0, 0},
                                                    {0, 0, 9.81},
                                                    {0, -9.81, 0},
                                                    {0, 9.81, 0}}};
  // Six samples go in before any result is read. With a zero gyro and a single sample per part,
  // the orientation can only come from levelling to that part's own acceleration.
  for (std::size_t i = 0; i < 6; ++i) {
    const auto path = "imu_raw/" + std::string(handlers::imu_fusion::kParts[i]);
    ASSERT_EQ(client->feed(path, base::Bytes(core::payload::postcard_encode(
                                     testing::raw_imu(1, 10000, {}, up[i])))),
              1u);
  }
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(handlers::imu_fusion::kParts[i]);
    auto fused = read<core::schema::ImuData>(parts[i].receiver);
    ASSERT_TRUE(fused);
    // The bottom row of the matrix is the world's up axis as the sensor sees it. The thumb's (0,
    // 9.81, 0) must give (0, 1, 0); a state shared with the palm would show up here as a wrong
    // row.
    const auto r = testing::matrix_of(fused->orientation);
    // The sensor sees up along its measured acceleration.
    EXPECT_NEAR(r[2][0], up[i].x / 9.81, 1e-12);
    EXPECT_NEAR(r[2][1], up[i].y / 9.81, 1e-12);
    EXPECT_NEAR(r[2][2], up[i].z / 9.81, 1e-12);
  }
  auto waist = read<core::schema::FrameTransforms>(tf->receiver);
  ASSERT_TRUE(waist);
  ASSERT_EQ(waist->transforms.size(), 1u);
  EXPECT_EQ(waist->transforms[0].child_frame_id, "r_wrist");
  // The palm sample's own timestamp, carried through the fusion into the transform.
  EXPECT_EQ(waist->transforms[0].timestamp_us, 10000u);

  hub->release(tf->ref);
  // Only the direct subscription is left on the palm, so its fusion must go on running without tf.
  EXPECT_EQ(hub->ref_count(EntryKind::Virtual, sn, "imu_data/palm"), 1u);
  for (auto& p : parts) hub->release(p.ref);
  // Six cancels for seven subscriptions, since tf never had a device stream of its own.
  EXPECT_EQ(client->cancels(6).size(), 6u);
  for (auto part : handlers::imu_fusion::kParts) {
    EXPECT_EQ(client->open_streams("imu_raw/" + std::string(part)), 0u) << part;
  }
  hub->unregister_device(sn);
}

// Takes tf_static without naming a device, with a left and a right glove already registered, and
// expects records of both on the one receiver.
TEST(GloveOnTheHub, GlobalStaticTransformsMergeEveryGlove) {
  install_families();
  auto hub = hub::SubscriptionHub::create();
  auto left = imu_glove(*hub, "GLV1-HUB-LEFT", "left");
  auto right = imu_glove(*hub, "GLV1-HUB-RIGHT", "right");
  auto merged = hub->subscribe_virtual_global("tf_static");
  ASSERT_TRUE(merged) << merged.error().message();
  // Each glove's first record, though a slow start may let one glove send
  // its periodic one before the other's first.
  std::set<std::string> parents;
  // Stops as soon as both wrists have been seen and gives up after ten records. The set absorbs
  // repeats: left, left, right ends the loop after three reads.
  for (int i = 0; i < 10 && parents.size() < 2; ++i) {
    auto record = read<core::schema::FrameTransforms>(merged->receiver);
    ASSERT_TRUE(record);
    // Two transforms per record means that a record describes one glove; merging interleaves the
    // gloves' records and does not join their contents.
    ASSERT_EQ(record->transforms.size(), 2u);
    parents.insert(record->transforms[0].parent_frame_id);
  }
  EXPECT_EQ(parents, (std::set<std::string>{"l_wrist", "r_wrist"}));
  hub->release(merged->ref);
  hub->unregister_device("GLV1-HUB-LEFT");
  hub->unregister_device("GLV1-HUB-RIGHT");
}

}  // namespace
}  // namespace kivo::sdk::families::glove
