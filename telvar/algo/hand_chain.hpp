#pragma once

#include <array>
#include <expected>
#include <string>
#include <vector>

#include "telvar/algo/finger_kinematics.hpp"
#include "telvar/algo/kinematic_tree.hpp"

namespace kivo::telvar::algo {

/// A hand URDF loaded for IK: the joint tree, per finger the serial chain
/// from the root to the receiver coil, the fingertip joints and the wrist
/// pose. One user at a time.
class UrdfHandChain final : public FingerKinematics {
 public:
  /// Loads a URDF file that follows the hand naming contract. Errors:
  /// "Failed to load URDF {path}: {reason}", "URDF missing joint '{name}'",
  /// "wrist world_transform missing after update".
  [[nodiscard]] static std::expected<UrdfHandChain, std::string> load(const std::string& path);
  /// The same from an already parsed document; `source` names it in errors.
  [[nodiscard]] static std::expected<UrdfHandChain, std::string> from_document(
      const urdf::Document& doc, const std::string& source);

  std::size_t finger_dof(std::size_t finger) const override;
  /// Stores the angles unchecked against URDF limits; every world transform
  /// is refreshed before it is next read.
  void set_angles(std::size_t finger, std::span<const double> angles) override;
  Rigid coil_pose(std::size_t finger) const override;
  void jacobian(std::size_t finger, FingerJacobian& out, Rigid& end) const override;

  /// World position of the finger's tip joint.
  Vec3 tip_position(std::size_t finger);
  /// Current positions of the finger's movable joints, in chain order.
  std::vector<double> joint_positions(std::size_t finger) const;
  /// Wrist in the root frame as loaded: unit quaternion and translation.
  const Eigen::Quaterniond& wrist_rotation() const { return wrist_rotation_; }
  const Vec3& wrist_translation() const { return wrist_translation_; }
  const KinematicTree& tree() const { return tree_; }

 private:
  KinematicTree tree_;
  std::array<std::vector<std::size_t>, 5> coil_chains_;
  std::array<std::vector<std::size_t>, 5> movable_;
  std::array<std::size_t, 5> tip_nodes_{};
  Eigen::Quaterniond wrist_rotation_ = Eigen::Quaterniond::Identity();
  Vec3 wrist_translation_ = Vec3::Zero();
};

/// Coil joint of each finger, thumb first.
inline constexpr std::array<const char*, 5> kCoilJoints{
    "thumb_rx_coil_fixed", "index_rx_coil_fixed", "middle_rx_coil_fixed", "ring_rx_coil_fixed",
    "pinky_rx_coil_fixed"};
/// Tip joint of each finger, thumb first.
inline constexpr std::array<const char*, 5> kTipJoints{"thumb_tip_fixed", "index_finger_tip_fixed",
                                                       "middle_finger_tip_fixed",
                                                       "ring_finger_tip_fixed", "pinky_tip_fixed"};
inline constexpr const char* kWristJoint = "emf_tx_to_wrist";

}  // namespace kivo::telvar::algo
