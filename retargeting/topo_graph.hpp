#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "retargeting/error.hpp"

/// Per-frame keypoint preprocessing and the frame's topology graph.
namespace kivo::retargeting {

class TopoOptimizer;

inline constexpr std::size_t kKeypointCount = 21;
/// 21 points in MediaPipe hand-landmark order, metres.
using Keypoints = std::array<Eigen::Vector3d, kKeypointCount>;
using Edge = std::pair<std::uint32_t, std::uint32_t>;
using LaplacianMatrix = Eigen::Matrix<double, kKeypointCount, kKeypointCount>;
using PointMatrix = Eigen::Matrix<double, kKeypointCount, 3>;

/// Moves the keypoints into the canonical hand frame of the optimizer's
/// side and validates them; refused keypoints are `InvalidKeypoints`.
[[nodiscard]] std::expected<Keypoints, RetargetError> preprocess_keypoints(
    const TopoOptimizer& optimizer, const Keypoints& input);

/// The topology graph of one frame.
struct TopoGraph {
  Keypoints keypoints;
  /// Unit directions of `edges`, same order.
  std::vector<Eigen::Vector3d> edge_dirs;
  std::vector<Edge> edges;
  LaplacianMatrix laplacian;
  PointMatrix lap_targets;
  std::optional<std::array<double, kKeypointCount>> lap_weights;

  /// Builds the graph of preprocessed keypoints; keypoints without a
  /// usable edge are `InvalidKeypoints`.
  [[nodiscard]] static std::expected<TopoGraph, RetargetError> build(const TopoOptimizer& optimizer,
                                                                     const Keypoints& points);
};

}  // namespace kivo::retargeting
