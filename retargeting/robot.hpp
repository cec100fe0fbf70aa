#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "retargeting/config.hpp"
#include "retargeting/error.hpp"

/// The robot hand model: kinematic tree from a URDF description, the 20
/// actuated joints in I/O order, forward kinematics and keypoint Jacobians.
namespace kivo::retargeting {

/// Every built model has exactly this many actuated joints.
inline constexpr std::size_t kJointCount = 20;
using JointVector = Eigen::Matrix<double, kJointCount, 1>;
using Jacobian = Eigen::Matrix<double, 3, kJointCount>;

struct TraversalJoint {
  bool actuated = false;
  /// Unit axis in the joint frame (actuated joints).
  Eigen::Vector3d axis = Eigen::Vector3d::UnitX();
  /// Position in the joint vector (actuated joints).
  std::uint32_t io_index = 0;
  std::uint32_t parent_link = 0;
  std::uint32_t child_link = 0;
  Eigen::Quaterniond origin_rotation = Eigen::Quaterniond::Identity();
  /// Metres.
  Eigen::Vector3d origin_translation = Eigen::Vector3d::Zero();
};

/// A link in the root link's frame.
struct LinkPose {
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

/// An actuated joint's axis and origin in the root frame.
struct JointFrame {
  Eigen::Vector3d axis = Eigen::Vector3d::Zero();
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
};

/// Output buffers of forward kinematics, sized on first use and reused.
struct FkBuffers {
  std::vector<LinkPose> links;
  std::array<JointFrame, kJointCount> joints;
};

/// Output buffers of `keypoints_and_jacobians`, sized on first use and reused.
struct KeypointBuffers {
  FkBuffers fk;
  std::vector<Eigen::Vector3d> positions;
  std::vector<Jacobian> jacobians;
  /// Values before the back-off, which reads only these.
  std::vector<Eigen::Vector3d> raw_positions;
  std::vector<Jacobian> raw_jacobians;
};

/// Immutable once built.
struct RobotModel {
  std::string side_name;
  /// Document order; a link's index is its position here.
  std::vector<std::string> link_names;
  /// Traversal order: depth first, pre-order from the root.
  std::vector<TraversalJoint> joints;
  /// Position in `joints` of the joint whose child the link is.
  std::vector<std::optional<std::uint32_t>> link_parent_joint;
  /// I/O indices of the actuated joints from the root to the link.
  std::vector<std::vector<std::uint32_t>> link_chains;
  /// I/O order.
  std::vector<std::string> joint_names;
  /// (lower, upper) radians, I/O order.
  std::vector<std::pair<double, double>> joint_limits;
  /// Later links win over earlier ones of the same name.
  std::unordered_map<std::string, std::uint32_t> link_index_map;
  std::size_t joint_count = 0;

  /// Builds the model; `tip_links` fix the I/O order, finger by finger.
  [[nodiscard]] static std::expected<RobotModel, RetargetError> from_urdf(
      std::string_view urdf, HandSide side, std::span<const std::string, 5> tip_links);

  /// The exact name, else `side_name` + "_" + name.
  [[nodiscard]] std::expected<std::uint32_t, RetargetError> link_index(std::string_view name) const;

  /// The I/O index of the first actuated joint above the link.
  [[nodiscard]] std::expected<std::uint32_t, RetargetError> nearest_actuated_joint(
      std::string_view name) const;

  /// Link poses (link order) and joint frames (I/O order) into `out`.
  void forward_kinematics(const JointVector& q, FkBuffers& out) const;

  /// Keypoint positions and their 3 x 20 Jacobians into `out`, with the
  /// optional pull-back of each keypoint toward its parent keypoint.
  void keypoints_and_jacobians(const JointVector& q, std::span<const std::uint32_t> links,
                               std::span<const std::optional<std::uint32_t>> parents,
                               double edge_eps, double backoff_m, KeypointBuffers& out) const;
};

}  // namespace kivo::retargeting
