#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "telvar/algo/geometry.hpp"
#include "telvar/algo/joint_limits.hpp"

/// Parametric hand model and finger forward kinematics. Millimetres and
/// radians throughout; finger 0 is the thumb, 1..4 index to pinky.
namespace kivo::telvar::algo {

/// Every bone runs along this signed local Z direction: the finger points
/// down its chain towards -Z, as in the hand URDFs generated from a model.
inline constexpr double kBoneZ = -1.0;

/// The offset of a bone of `length` along its own frame.
inline Vec3 bone_offset(double length) { return {0.0, 0.0, kBoneZ * length}; }

/// One finger's model values.
struct FingerParams {
  /// Base of the chain (MCP base, CMC base for the thumb) in the hand frame, mm.
  Vec3 meta_pos = Vec3::Zero();
  /// Proximal, middle and distal segment lengths, mm.
  Vec3 bones = Vec3::Zero();
  /// Receiver coil offset in the fingertip frame, mm.
  Vec3 emf_rx_pos = Vec3::Zero();
  /// Receiver coil roll, pitch, yaw relative to the fingertip frame, rad.
  Vec3 emf_rx_rpy = Vec3::Zero();
};

inline constexpr std::size_t kModelValues = 61;
inline constexpr std::size_t kThetaValues = 21;
inline constexpr std::size_t kFingerCount = 5;

using ModelVector = std::array<double, kModelValues>;

/// The hand's geometry (fingers, thumb, transmitter pose) and its flat
/// vector form for the optimiser. A plain value; any thread.
struct HandModel {
  /// Index, middle, ring, pinky.
  std::array<FingerParams, 4> fingers{};
  /// `emf_tx` maps hand-frame points into the transmitter frame.
  Vec3 emf_tx_pos = Vec3::Zero();
  Vec3 emf_tx_rpy = Vec3::Zero();
  FingerParams thumb{};

  /// Finger 0 is the thumb, 1..4 the `fingers` entries.
  const FingerParams& finger(std::size_t index) const;
  FingerParams& finger(std::size_t index);

  /// 61 values: `emf_tx` pos and rpy, then thumb..pinky with 11 values each
  /// (meta x, meta z, bones, rx pos, rx rpy).
  ModelVector to_vec() const;
  /// Inverse of `to_vec`; every `meta_pos.y` comes from `tmpl`. Throws
  /// `InternalError` unless `values` holds exactly 61 entries.
  static HandModel from_vec(const HandModel& tmpl, std::span<const double> values);
};

/// A position and rotation matrix: a kinematic frame or a recorded coil pose.
struct Frame {
  Vec3 position = Vec3::Zero();
  Mat3 rotation = Mat3::Identity();
};
using FingerObservation = Frame;

/// Up to five joint columns, no heap.
using JointColumns = Eigen::Matrix<double, 3, Eigen::Dynamic, 0, 3, 5>;

/// Result of `finger_fk`, in the transmitter frame.
struct FingerChain {
  /// Base, after the base joints, end of bones 1, 2, 3 (tip), coil.
  std::array<Frame, 6> frames{};
  /// Unit joint axes in `theta` order.
  JointColumns joint_axes;
  /// Chain position at each joint.
  JointColumns joint_origins;
};

/// Start of a finger's block in `theta`: 0, 5, 9, 13, 17.
std::size_t theta_offset(std::size_t finger);
/// 5 for the thumb, 4 otherwise.
std::size_t theta_length(std::size_t finger);
/// The finger's block of `theta`; throws when `theta` is too short.
std::span<const double> theta_slice(std::size_t finger, std::span<const double> theta);

Rigid emf_tx_transform(const HandModel& model);
/// Pose of the transmitter seen from the hand: position, then roll, pitch, yaw.
std::array<double, 6> emf_base_pose(const HandModel& model);

/// Forward kinematics of one finger; `angles` is its `theta_slice` (extra
/// values ignored). Throws `InternalError` on too few angles or finger > 4.
FingerChain finger_fk(const HandModel& model, std::size_t finger, std::span<const double> angles);
/// The six frames of `finger_fk` re-expressed in the hand frame.
std::array<Frame, 6> finger_frames_in_hand(const HandModel& model, std::size_t finger,
                                           std::span<const double> angles);

/// angle - lower when below the lower bound, else 0.
double joint_limit_violation(const JointLimits& limits, std::size_t finger, std::size_t joint,
                             double angle);

/// Every observation mirrored across the XZ plane.
std::vector<FingerObservation> mirror_observations_y(
    std::span<const FingerObservation> observations);

}  // namespace kivo::telvar::algo
