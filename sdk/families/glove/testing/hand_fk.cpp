/*
 * Places a hand model built from URDF text at chosen joint angles and reads frame poses back by
 * joint name. The setters write into the one kinematic tree the object owns, and the readers go
 * through world(), which takes the transform from that same tree, so set the angles before asking
 * for poses. The transforms stay in double precision until to_pose narrows them to the float
 * schema type.
 */
#include "sdk/families/glove/testing/hand_fk.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "telvar/urdf/urdf_document.hpp"

namespace kivo::sdk::families::glove::testing {
namespace {

constexpr std::array<std::string_view, 5> kFingers{"thumb", "index_finger", "middle_finger",
                                                   "ring_finger", "pinky"};
// Coil joints are named with the short finger names ("index_rx_coil_fixed"), the others with the
// long ones ("index_finger_pip"). Both tables keep the same finger order, so coil i belongs to
// finger i.
constexpr std::array<std::string_view, 5> kCoils{"thumb", "index", "middle", "ring", "pinky"};
constexpr std::array<std::string_view, 5> kThumbJoints{"thumb_cmc_rot", "thumb_cmc_flex",
                                                       "thumb_cmc_abd", "thumb_mcp", "thumb_ip"};
constexpr std::array<std::string_view, 4> kFingerJoints{"mcp_flex", "mcp_abd", "pip", "dip"};

telvar::algo::KinematicTree build(std::string_view text) {
  auto doc = telvar::urdf::parse(text);
  EXPECT_TRUE(doc) << doc.error();
  auto tree = telvar::algo::KinematicTree::build(*doc);
  EXPECT_TRUE(tree) << tree.error();
  return std::move(*tree);
}

core::schema::Pose to_pose(const telvar::algo::Rigid& t) {
  const Eigen::Quaterniond q(t.rotation);
  return {{static_cast<float>(t.translation.x()), static_cast<float>(t.translation.y()),
           static_cast<float>(t.translation.z())},
          {static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()),
           static_cast<float>(q.w())}};
}

}  // namespace

HandFk::HandFk(std::string_view urdf_text) : tree_(build(urdf_text)) {}

void HandFk::set_finger(std::size_t finger, const std::array<double, 5>& angles) {
  if (finger == 0) {
    for (std::size_t j = 0; j < 5; ++j) tree_.set_position(*tree_.find(kThumbJoints[j]), angles[j]);
    return;
  }
  for (std::size_t j = 0; j < 4; ++j) {
    const std::string name = std::string(kFingers[finger]) + "_" + std::string(kFingerJoints[j]);
    // The fifth angle is ignored here, because a non-thumb finger has four joints.
    tree_.set_position(*tree_.find(name), angles[j]);
  }
}

void HandFk::set_theta(const std::array<double, 21>& theta) {
  set_finger(0, {theta[0], theta[1], theta[2], theta[3], theta[4]});
  for (std::size_t f = 1; f < 5; ++f) {
    // The thumb takes entries 0 to 4, so finger 1 starts at 5 and finger 4 at 5 + 4 * 3 = 17,
    // ending at 20.
    const std::size_t o = 5 + 4 * (f - 1);
    set_finger(f, {theta[o], theta[o + 1], theta[o + 2], theta[o + 3], 0.0});
  }
}

telvar::algo::Rigid HandFk::world(std::string_view joint) {
  auto node = tree_.find(joint);
  EXPECT_TRUE(node) << joint;
  return tree_.world(*node);
}

core::schema::Pose HandFk::wrist_pose(std::string_view joint) { return to_pose(world(joint)); }

core::schema::EmfPoseArray HandFk::coil_frame(std::uint32_t seq, std::uint64_t timestamp_us) {
  // Inverting the transmitter's wrist-frame transform and multiplying each coil's by it cancels
  // the wrist, leaving the coil relative to the transmitter.
  const telvar::algo::Rigid tx = world("emf_tx_base_fixed").inverse();
  core::schema::EmfPoseArray out;
  out.header = {seq, timestamp_us, "hand_emf_tx"};
  for (auto coil : kCoils) {
    out.poses.push_back({to_pose(tx * world(std::string(coil) + "_rx_coil_fixed")), 1.0F});
  }
  return out;
}

std::array<core::schema::Pose, 21> HandFk::skeleton() {
  std::array<core::schema::Pose, 21> out;
  out[0] = core::schema::Pose::identity();
  const std::array<std::string_view, 4> thumb{"thumb_metacarpal_fixed", "thumb_mcp", "thumb_ip",
                                              "thumb_tip_fixed"};
  for (std::size_t k = 0; k < 4; ++k) out[1 + k] = wrist_pose(thumb[k]);
  for (std::size_t f = 1; f < 5; ++f) {
    const std::string finger(kFingers[f]);
    const std::array<std::string, 4> names{finger + "_mcp_abd", finger + "_pip", finger + "_dip",
                                           finger + "_tip_fixed"};
    // Slot 0 is the wrist and 1 to 4 the thumb, so finger 1 fills 5 to 8 and finger 4 fills 17 to
    // 20.
    for (std::size_t k = 0; k < 4; ++k) out[1 + 4 * f + k] = wrist_pose(names[k]);
  }
  return out;
}

std::array<core::schema::Pose, 5> HandFk::tips() {
  std::array<core::schema::Pose, 5> out;
  for (std::size_t f = 0; f < 5; ++f) out[f] = wrist_pose(std::string(kFingers[f]) + "_tip_fixed");
  return out;
}

}  // namespace kivo::sdk::families::glove::testing
