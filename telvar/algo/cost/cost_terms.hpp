#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telvar/algo/hand_model.hpp"
#include "telvar/algo/joint_limits.hpp"

/// The calibration's cost terms: weighted squared residuals (residual / sigma)^2
/// of a hand model and per-pose joint angles against recorded coil poses,
/// plus anatomical plausibility terms. Millimetres and radians.
namespace kivo::telvar::algo::cost {

/// Standard deviations of the cost terms (mm, rad or a plain ratio).
struct CostWeights {
  double sigma_emf_pos = 0.0;
  double sigma_emf_rot = 0.0;
  double sigma_coplanar = 0.0;
  double sigma_orientation = 0.0;
  double sigma_contact = 0.0;
  double sigma_theta_ref = 0.0;
  double sigma_tabletop_theta = 0.0;
  double sigma_skeleton_ratio = 0.0;
  double sigma_hyperext = 0.0;
  double sigma_rx_pos = 0.0;
  double sigma_rx_rot = 0.0;
  double sigma_emf_base_ratio = 0.0;
  double sigma_emf_base_abs = 0.0;
  double sigma_emf_base_lateral = 0.0;
  double sigma_emf_base_wrist = 0.0;
  double sigma_emf_tx_rpy = 0.0;
  /// The emf_tx_pos.x term exists only when this is positive and finite.
  double sigma_emf_tx_pos_x = 0.0;
  /// The emf_tx pitch term exists only when this is positive and finite.
  double sigma_emf_tx_pitch = 0.0;
  double sigma_mcp_x_zero = 0.0;
  /// skeleton_ratio also compares meta_pos x and z proportions.
  bool enable_legacy_skeleton_meta_ratio = false;
};

/// One recorded pose as the cost sees it.
struct CalibPose {
  /// "palmFlat", "tableTop", "pinchLoop_<finger>" or any other name.
  std::string name;
  /// Five coil poses, thumb first, in the transmitter frame.
  std::vector<FingerObservation> observations;
  /// 21 reference angles pulled on by the theta_ref term.
  std::optional<std::vector<double>> theta_ref;
  /// 21 start angles; only its presence is read (the driver starts these
  /// poses from inverse kinematics).
  std::optional<std::vector<double>> theta_init;
};

struct PoseCost {
  /// pos / sigma_pos^2 + rot / sigma_rot^2 + theta_ref / sigma_theta_ref^2.
  double total = 0.0;
  /// Summed squared coil position errors, mm^2.
  double pos_error_sq = 0.0;
  /// Summed squared coil rotation errors, rad^2.
  double rot_error_sq = 0.0;
  /// Summed squared differences to theta_ref; 0 without one.
  double theta_ref_error_sq = 0.0;
  /// Per finger, thumb first: sqrt(position error^2 + rotation error^2).
  std::array<double, 5> finger_errors{};
};

/// log(R_c R_o^T): the rotation vector taking the observed rotation to the
/// computed one; the column rule near pi.
Vec3 rotation_error(const Mat3& computed, const Mat3& observed);

/// palmFlat: sum of the fingertips' y^2 (hand frame).
double coplanar_cost(const HandModel& model, std::span<const double> theta, double sigma);
/// palmFlat: sum of the squared angles between each tip's Z axis and +Z.
double orientation_cost(const HandModel& model, std::span<const double> theta, double sigma);
/// palmFlat and tableTop: (PIP x - finger base x)^2 for index to pinky.
double mcp_x_zero_cost(const HandModel& model, std::span<const double> theta, double sigma);
/// tableTop: the four fingers' angles against (pi/2, 0, 0, 0).
double tabletop_theta_cost(std::span<const double> theta, double sigma);
/// pinchLoop: squared distance from the thumb tip to finger `target`'s tip.
double pinch_contact_cost(const HandModel& model, std::span<const double> theta,
                          std::size_t target, double sigma);
/// Flexion joints below their lower limit (thumb cmc_flex, mcp, ip; the
/// others' mcp_flex, pip, dip).
double hyperextension_cost(std::span<const double> theta, const JointLimits& limits,
                           double sigma);

/// Coil placements against the reference model's.
double emf_rx_range_cost(const HandModel& model, const HandModel& reference, double sigma_pos,
                         double sigma_rot);
/// XZ distances from the EMF base to index..pinky bases, then to the wrist.
std::array<double, 5> emf_base_distances(const HandModel& model);
double emf_base_ratio_cost(const HandModel& model, double sigma);
double emf_base_abs_cost(const HandModel& model, double sigma);
double emf_base_lateral_cost(const HandModel& model, double sigma);
double emf_base_wrist_cost(const HandModel& model, double sigma);
/// Bone proportions (and with `legacy` meta x and z) against the reference.
double skeleton_ratio_cost(const HandModel& model, const HandModel& reference, bool legacy,
                           double sigma);

/// Coil errors of one pose. Throws `InternalError` unless `theta` (and a
/// given `theta_ref`) hold 21 values and there are five observations.
PoseCost pose_cost(const HandModel& model, std::span<const FingerObservation> observations,
                   std::span<const double> theta,
                   std::optional<std::span<const double>> theta_ref, const CostWeights& weights);

/// 1..4 for "pinchLoop_index" .. "pinchLoop_pinky", nothing otherwise.
std::optional<std::size_t> pinch_target_finger(std::string_view name);

/// The pinch target of a pose name starting with "pinchLoop_"; throws
/// `InternalError` "unknown pinchLoop pose: {name}" for an unknown suffix.
std::size_t checked_pinch_target(std::string_view name);

/// True when the name starts with "pinchLoop_".
bool is_pinch_pose(std::string_view name);

/// The observation of `finger`; throws `InternalError` when there are fewer.
const FingerObservation& observation(std::span<const FingerObservation> observations,
                                     std::size_t finger);

/// Reference distances of `emf_base_distances`, mm.
inline constexpr std::array<double, 5> kEmfBaseReference{44.0, 43.0, 50.0, 50.0, 50.0};
/// The emf_base_wrist target distance, mm.
inline constexpr double kEmfBaseWristDistance = 50.0;

/// (value - reference)^2 / sigma^2 when sigma is positive and finite, else
/// nothing: the optional emf_tx_pos.x and emf_tx pitch terms.
std::optional<double> optional_pull(double value, double reference, double sigma);

}  // namespace kivo::telvar::algo::cost
