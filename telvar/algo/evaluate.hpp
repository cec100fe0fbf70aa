#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "telvar/algo/cost/cost_terms.hpp"

/// How well a URDF chain built from a model, and per-pose joint angles,
/// reproduce the recorded calibration poses.
namespace kivo::telvar::algo {

struct FingerEval {
  /// "thumb", "index", "middle", "ring" or "pinky".
  std::string finger;
  /// The finger's joint angles, degrees.
  std::vector<double> angles_deg;
  /// Flexion joints (index within the finger) below their lower limit.
  std::vector<std::size_t> below_limit;
  /// The pose's reference angles for this finger, degrees.
  std::optional<std::vector<double>> reference_deg;
  double position_error_mm = 0.0;
  double rotation_error_deg = 0.0;
  Vec3 observed_mm = Vec3::Zero();
  Vec3 computed_mm = Vec3::Zero();
};

struct PoseEval {
  /// Thumb tip to target tip, mm; pinch poses only.
  std::optional<double> pinch_distance_mm;
  std::string name;
  std::array<FingerEval, 5> fingers;
  double pos_rms_mm = 0.0;
  double rot_rms_deg = 0.0;
  /// Flexion joints of the hand below their lower limit (thumb mcp, ip; the
  /// others' mcp_flex, pip, dip).
  std::size_t hyperext_count = 0;
  /// The smallest such angle, degrees; 0 when none or all are positive.
  double min_hyperext_deg = 0.0;
  /// The pose's weighted cost.
  double weighted_cost = 0.0;
};

/// Names of the fingers, thumb first.
inline constexpr std::array<const char*, 5> kFingerNames{"thumb", "index", "middle", "ring",
                                                         "pinky"};

/// Loads the transmitter-base URDF at `urdf_path` and evaluates every pose
/// with its angles (`thetas[i]` for pose i). Error: "URDF load failed in
/// evaluate_poses". Throws `InternalError` for fewer angle lists than poses.
[[nodiscard]] std::expected<std::vector<PoseEval>, std::string> evaluate_poses(
    const std::string& urdf_path, const HandModel& model, std::span<const cost::CalibPose> poses,
    std::span<const std::vector<double>> thetas, const cost::CostWeights& weights,
    const JointLimits& limits);

}  // namespace kivo::telvar::algo
