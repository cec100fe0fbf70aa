/*
 * Turns a URDF document into five finger chains, whose joints can then be posed and queried for
 * coil poses, Jacobians and tip positions. Loading resolves the named coil, tip and wrist joints
 * to tree nodes once, and later calls work through those stored indices. Joint positions live in
 * the shared tree, so set_angles affects what the queries return afterwards.
 */
#include "telvar/algo/hand_chain.hpp"

#include <fmt/core.h>

#include "telvar/internal_error.hpp"

namespace kivo::telvar::algo {

std::expected<UrdfHandChain, std::string> UrdfHandChain::load(const std::string& path) {
  auto doc = urdf::load_file(path);
  if (!doc) return std::unexpected(fmt::format("Failed to load URDF {}: {}", path, doc.error()));
  return from_document(*doc, path);
}

std::expected<UrdfHandChain, std::string> UrdfHandChain::from_document(const urdf::Document& doc,
                                                                       const std::string& source) {
  auto tree = KinematicTree::build(doc);
  if (!tree)
    return std::unexpected(fmt::format("Failed to load URDF {}: {}", source, tree.error()));
  UrdfHandChain hand;
  hand.tree_ = std::move(*tree);
  hand.tree_.refresh();
  auto missing = [](const char* name) { return fmt::format("URDF missing joint '{}'", name); };
  // Movable joints are gathered from the coil's chain in chain order, and that order decides which
  // joint angles[i] drives. A movable joint that lies only on the way to the tip is not included.
  for (std::size_t f = 0; f < 5; ++f) {
    auto node = hand.tree_.find(kCoilJoints[f]);
    if (!node) return std::unexpected(missing(kCoilJoints[f]));
    hand.coil_chains_[f] = hand.tree_.serial_chain(*node);
    for (std::size_t index : hand.coil_chains_[f]) {
      if (hand.tree_.node(index).kind != JointKind::Fixed) hand.movable_[f].push_back(index);
    }
  }
  for (std::size_t f = 0; f < 5; ++f) {
    auto node = hand.tree_.find(kTipJoints[f]);
    if (!node) return std::unexpected(missing(kTipJoints[f]));
    hand.tip_nodes_[f] = *node;
  }
  auto wrist = hand.tree_.find(kWristJoint);
  if (!wrist) return std::unexpected(missing(kWristJoint));
  // The wrist pose is copied here, at the positions the tree holds on loading; later set_angles
  // calls do not update the copy.
  const Rigid& pose = hand.tree_.world(*wrist);
  hand.wrist_rotation_ = Eigen::Quaterniond(pose.rotation);
  const double norm = hand.wrist_rotation_.coeffs().norm();
  // Dividing by the norm removes the rounding left by the conversion from a matrix, so the stored
  // quaternion has unit length.
  hand.wrist_rotation_.coeffs() /= norm;
  hand.wrist_translation_ = pose.translation;
  return hand;
}

std::size_t UrdfHandChain::finger_dof(std::size_t finger) const {
  return movable_[checked_finger(finger)].size();
}

void UrdfHandChain::set_angles(std::size_t finger, std::span<const double> angles) {
  const std::vector<std::size_t>& movable = movable_[checked_finger(finger)];
  const std::size_t count = std::min(angles.size(), movable.size());
  for (std::size_t i = 0; i < count; ++i) tree_.set_position(movable[i], angles[i]);
}

Rigid UrdfHandChain::coil_pose(std::size_t finger) const {
  return tree_.chain_end(coil_chains_[checked_finger(finger)]);
}

void UrdfHandChain::jacobian(std::size_t finger, FingerJacobian& out, Rigid& end) const {
  const std::size_t dof = movable_[checked_finger(finger)].size();
  // The matrix type has fixed storage for five columns, so a longer chain must be refused before
  // the resize.
  if (dof > static_cast<std::size_t>(FingerJacobian::MaxColsAtCompileTime)) {
    throw InternalError(fmt::format("finger {} has {} movable joints; at most 5 fit", finger, dof));
  }
  out.resize(6, static_cast<Eigen::Index>(dof));
  // The finger index was already checked above, so it is used directly here.
  tree_.chain_jacobian(coil_chains_[finger], out, end);
}

Vec3 UrdfHandChain::tip_position(std::size_t finger) {
  return tree_.world(tip_nodes_[checked_finger(finger)]).translation;
}

std::vector<double> UrdfHandChain::joint_positions(std::size_t finger) const {
  std::vector<double> out;
  for (std::size_t index : movable_[checked_finger(finger)])
    out.push_back(tree_.node(index).position);
  return out;
}

}  // namespace kivo::telvar::algo
