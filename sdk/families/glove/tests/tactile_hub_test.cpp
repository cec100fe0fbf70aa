// The tactile handlers on a real hub, the glove a FakeClient: what each
// subscription starts, what wakes the point cloud, and the end at release.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/testing/support.hpp"
#include "core/payload/codec.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/glove/handlers/tactile_zones_cache.hpp"
#include "sdk/families/glove/testing/emf_dipole.hpp"
#include "sdk/families/glove/testing/hand_fk.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/hub/descriptors.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"

namespace kivo::sdk::families::glove {
namespace {

using namespace std::chrono_literals;
using core::schema::PointCloud;
using core::schema::TactileBinary;
using core::schema::TactileFrame;
using core::schema::TactileZones;
using hub::EntryKind;
constexpr std::uint8_t kKindGlove = kind_code(core::frame::DeviceKind::Glove);
using sdk::testing::FakeClient;
using sdk::testing::kGet;
using sdk::testing::kSub;

template <class T>
std::optional<T> read(hub::HubReceiver& rx, std::chrono::milliseconds wait = 20s) {
  // A timeout, a closed channel and bytes that do not decode all end in nullopt; a test that gets
  // none cannot tell which it was.
  auto item = rx.recv_blocking(wait);
  if (!item) return std::nullopt;
  auto value = core::payload::postcard_decode<T>(*item);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// One glove on a hub of its own. The constructor prepares the client's answers before the hub
// learns of the device, and the destructor takes the device off the hub while client and store
// still exist.
struct Glove {
  explicit Glove(std::string serial) : sn(std::move(serial)) {
    install_families();
    hub = hub::SubscriptionHub::create();
    // The serial has been moved into the member, hence `this->sn`. Rows marked kSub can be
    // streamed; rows marked kGet are answered on request with the replies set below.
    client = std::make_shared<FakeClient>(
        this->sn, std::vector<sdk::testing::TableRow>{
                      {"emf_raw_data", 0x0104, 0, kSub, false},
                      {"emf_calib_data", 0x010a, 0, kGet, false},
                      {"hand_side", 0x000c, 0, kGet, false},
                      {"tactile", 0x0100, 0, kSub, false},
                      {"tactile_zones", 0x0102, 0, kSub, false}});
    // The calibration comes from the same generator that makes the EMF frames, so the poses solved
    // from them fit.
    client->set_reply("emf_calib_data", gen.calibration_bytes());
    // The reason why the point cloud is later expected in "r_wrist".
    client->set_reply("hand_side", core::payload::postcard_encode(std::string("right")));
    store = std::make_shared<SdkParamStore>(this->sn, kKindGlove, "", ParamTable{});
    hub->register_client(this->sn, kKindGlove, store, client);
  }
  ~Glove() { hub->unregister_device(sn); }

  SdkResult<hub::HubSubscription> subscribe(std::string_view name) {
    // The descriptor is dereferenced unchecked, so `name` must be one that install_families has
    // registered for the glove.
    return hub->subscribe_virtual(sn, name, *hub::find_descriptor(kKindGlove, name), kKindGlove,
                                  *client);
  }
  void feed_emf(std::uint32_t seq) {
    testing::HandFk fk(builtin_hand_model(true)->text);
    std::array<double, 21> theta{};
    theta[2] = -0.4;
    fk.set_theta(theta);
    std::vector<core::schema::Pose> poses;
    for (const auto& p : fk.coil_frame().poses) poses.push_back(p.pose);
    // Exactly one open stream has to take the frame. A failure here leaves only this helper, and
    // the calling test goes on to its read.
    ASSERT_EQ(client->feed("emf_raw_data", base::Bytes(testing::encode_frame(
                                               gen.published_frame(poses, true, seq, 1000 * seq)))),
              1u);
  }
  template <class T>
  void feed(std::string_view topic, const T& record) {
    // As for EMF, one stream and no more: a handler that opened the topic a second time would make
    // this 2.
    ASSERT_EQ(client->feed(topic, base::Bytes(core::payload::postcard_encode(record))), 1u);
  }

  std::string sn;
  testing::EmfDipoleGenerator gen;
  std::shared_ptr<hub::SubscriptionHub> hub;
  std::shared_ptr<FakeClient> client;
  std::shared_ptr<SdkParamStore> store;
};

TEST(TactileOnTheHub, BinaryStartsResidualJointAnglesAndEmfOnce) {
  log::ScopedCapture capture;
  Glove g("GLV1-HUB-TAC-01");
  auto binary = g.subscribe("tactile_binary");
  ASSERT_TRUE(binary) << binary.error().message();
  // One subscription brings up the whole chain: binary reads the residual, the residual needs
  // joint angles, and those need EMF poses. Each link is held once, by the handler that reads it.
  for (auto name : {"tactile_residual", "hand_joint_angles", "emf_poses"}) {
    EXPECT_EQ(g.hub->ref_count(EntryKind::Virtual, g.sn, name), 1u) << name;
  }
  EXPECT_EQ(g.client->subscribe_calls("tactile"), 1u);
  EXPECT_EQ(g.client->subscribe_calls("emf_raw_data"), 1u);
  // A second reader joins the running residual handler: its count goes to 2, and the glove gets no
  // further subscribe request.
  auto residual = g.subscribe("tactile_residual");
  ASSERT_TRUE(residual);
  EXPECT_EQ(g.hub->ref_count(EntryKind::Virtual, g.sn, "tactile_residual"), 2u);
  EXPECT_EQ(g.client->subscribe_calls("tactile"), 1u);

  TactileFrame frame;
  frame.header = {5, 5000, "tactile"};
  // No model was written for this device, so a reading of 0.5 shows no contact and only the
  // negative taxel stands out.
  frame.data.assign(744, 0.5F);
  frame.data[3] = -1.0F;
  g.feed("tactile", frame);
  auto out = read<TactileBinary>(binary->receiver);
  ASSERT_TRUE(out);
  // The header passes unchanged through the residual and the binary handler.
  EXPECT_EQ(out->header, frame.header);
  for (std::size_t i = 0; i < 744; ++i) ASSERT_EQ(out->data[i], i == 3 ? -1.0F : 0.0F);
  ASSERT_TRUE(read<core::schema::TactileResidual>(residual->receiver));

  // The first release takes the residual's count from 2 to 1 and keeps it running; the second one
  // ends the chain.
  g.hub->release(binary->ref);
  g.hub->release(residual->ref);
  for (auto name : {"tactile_binary", "tactile_residual", "hand_joint_angles", "emf_poses"}) {
    // An entry that is gone has no count at all, which is different from a count of 0.
    EXPECT_FALSE(g.hub->ref_count(EntryKind::Virtual, g.sn, name)) << name;
  }
  EXPECT_EQ(g.client->cancels(2).size(), 2u);  // tactile and emf_raw_data
  EXPECT_EQ(g.client->open_streams("tactile"), 0u);
  EXPECT_EQ(g.client->open_streams("emf_raw_data"), 0u);
  for (auto message : {"tactile_residual handler: source closed",
                       "tactile_binary handler: source closed"}) {
    // The handlers may write their last line after release has returned, so the log is polled.
    EXPECT_TRUE(kivo::testing::eventually([&] { return !capture.find(message).empty(); }))
        << message;
  }
}

TEST(TactileOnTheHub, OnlySkeletonsWakeThePointCloud) {
  log::ScopedCapture capture;
  Glove g("GLV1-HUB-TAC-02");
  auto cloud = g.subscribe("tactile_point_cloud");
  ASSERT_TRUE(cloud) << cloud.error().message();
  // The cloud has two inputs, the skeleton with its chain down to EMF and the zones cache, and a
  // single subscription starts them all.
  for (auto name : {"hand_skeleton", "tactile_zones_cache", "hand_joint_angles", "emf_poses"}) {
    EXPECT_EQ(g.hub->ref_count(EntryKind::Virtual, g.sn, name), 1u) << name;
  }
  EXPECT_EQ(g.client->subscribe_calls("tactile_zones"), 1u);

  TactileZones zones;
  zones.header = {1, 500, "zones"};
  // These lengths are the accepted layout; with any other the zones record would be rejected
  // before it reached the cloud.
  zones.palm.assign(308, 1.0F);
  zones.thumb.assign(50, 2.0F);
  zones.index.assign(45, 3.0F);
  zones.middle.assign(60, 4.0F);
  zones.ring.assign(54, 5.0F);
  zones.pinky.assign(55, 6.0F);
  // Handed on to the point cloud as they arrive, on the device's thread: no
  // cloud for a zones record.
  for (int i = 0; i < 3; ++i) g.feed("tactile_zones", zones);
  // Read without waiting: whatever the three records caused has already happened when `feed`
  // returns.
  EXPECT_EQ(cloud->receiver.try_recv().error(), base::ChannelError::empty());
  for (std::uint32_t seq = 1; seq <= 2; ++seq) {
    // The EMF frame runs through poses, joint angles and skeleton before a cloud appears. Its
    // times, 1000 and 2000, lie after the zones record's 500, so that record can be paired with
    // both.
    g.feed_emf(seq);
    auto c = read<PointCloud>(cloud->receiver);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->header.seq, seq);  // one cloud per skeleton, none per zones record
    EXPECT_EQ(c->frame_id, "r_wrist");
    EXPECT_EQ(c->data.size(), 8416u);
  }
  // The cloud was the only subscriber, so its release also lets go of the skeleton and of the
  // zones cache.
  g.hub->release(cloud->ref);
  for (auto name : {"tactile_point_cloud", "hand_skeleton", "tactile_zones_cache"}) {
    EXPECT_FALSE(g.hub->ref_count(EntryKind::Virtual, g.sn, name)) << name;
  }
  EXPECT_EQ(g.client->cancels(2).size(), 2u);  // tactile_zones and emf_raw_data
  EXPECT_EQ(g.client->open_streams("tactile_zones"), 0u);
  EXPECT_TRUE(kivo::testing::eventually(
      [&] { return !capture.find("tactile_point_cloud handler: source closed").empty(); }));
}

}  // namespace
}  // namespace kivo::sdk::families::glove
