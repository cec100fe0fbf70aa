#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <Eigen/Core>

#include "retargeting/robot.hpp"
#include "retargeting/topo_graph.hpp"

/// The loss terms of the per-frame solve, each with its exact gradient.
namespace kivo::retargeting {

struct TermValue {
  double value = 0.0;
  JointVector gradient = JointVector::Zero();
};

/// The robot keypoints and their Jacobians, one per graph keypoint.
struct RobotPoints {
  std::span<const Eigen::Vector3d> positions;
  std::span<const Jacobian> jacobians;
};

using Triple = std::array<std::uint32_t, 3>;

/// Thumb relation settings.
struct ThumbRelation {
  double lambda = 0.0;
  double full_rad = 0.0;
  double off_rad = 0.0;
  double edge_eps = 1e-8;
  std::span<const Triple> triples;
};

/// Aligns each valid graph edge's robot direction with the human one.
TermValue loss_direction(const RobotPoints& robot, const TopoGraph& graph, double weight,
                         double edge_eps);
/// Matches the robot's Laplacian coordinates with the human ones.
TermValue loss_laplacian(const RobotPoints& robot, const TopoGraph& graph, double weight);
/// Keeps q near the reference.
TermValue loss_smooth(const JointVector& q, const JointVector& q_ref, double weight);
/// Matches the bend of consecutive thumb segments, gated by the human bend.
TermValue loss_thumb_relation(const RobotPoints& robot, const TopoGraph& graph,
                              const ThumbRelation& settings);
/// Penalises negative values of the listed joints.
TermValue loss_antirev(const JointVector& q, std::span<const std::uint32_t> joints, double weight);

}  // namespace kivo::retargeting
