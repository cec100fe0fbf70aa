#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <numbers>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telvar/algo/cost/objective.hpp"
#include "telvar/algo/qp_ik.hpp"
#include "telvar/api/calibrate_error.hpp"
#include "telvar/api/calibration_poses.hpp"

/// Hand calibration: a hand model and per-pose joint angles fitted to the
/// coil poses recorded while the user held the six calibration poses.
namespace kivo::telvar::api {

struct PoseQuality {
  /// Pose label ("palmFlat", ...).
  std::string name;
  /// RMS over the five fingers of the coil position error, mm.
  double pos_rms_mm = 0.0;
  /// RMS over the five fingers of the coil rotation error, degrees.
  double rot_rms_deg = 0.0;
  /// Flexion joints below their lower limit (at most 14).
  std::size_t hyperext_count = 0;
};

struct CalibrationQuality {
  /// "A", "B", "C" or "D".
  std::string grade;
  /// One per pose, in pose order.
  std::vector<PoseQuality> poses;
  /// In [0, 1]; see `calibration_score`.
  double score = 0.0;
  double mean_pos_rms_mm = 0.0;
  double mean_rot_rms_deg = 0.0;
  std::size_t hyperext_total = 0;
};

/// What a calibration yields: the calibrated hand in both forms, its
/// quality and fitted offsets. A plain value.
struct CalibrationResult {
  /// The calibrated hand URDF in wrist-base form (root link "wrist"): what
  /// `IkApiSolver::from_urdf_str` takes and what the SDK stores.
  const std::string& urdf_xml() const { return wrist_urdf_xml; }

  std::string wrist_urdf_xml;
  /// The same hand in transmitter-base form (root link "emf_tx").
  std::string tx_base_urdf_xml;
  CalibrationQuality quality;
  /// EMF base pose of the calibrated model: x, y, z (mm), roll, pitch, yaw (rad).
  std::array<double, 6> emf_base{};
  /// Coil offsets x, y, z (mm) of thumb, index, middle, ring, pinky.
  std::array<double, 15> coil_offsets{};
};

/// The weights of every calibration cost evaluation.
inline constexpr algo::cost::CostWeights kCalibrationWeightsDefault{
    .sigma_emf_pos = 1.0,
    .sigma_emf_rot = 0.17453292519943295,  // 10 degrees
    .sigma_coplanar = 3.0,
    .sigma_orientation = 0.08726646259971647,  // 5 degrees
    .sigma_contact = 1.0,
    .sigma_theta_ref = 0.17453292519943295,       // 10 degrees
    .sigma_tabletop_theta = 0.05235987755982989,  // 3 degrees
    .sigma_skeleton_ratio = 0.075,
    .sigma_hyperext = 0.08726646259971647,  // 5 degrees
    .sigma_rx_pos = 3.0,
    .sigma_rx_rot = 0.08726646259971647,  // 5 degrees
    .sigma_emf_base_ratio = 5.0,
    .sigma_emf_base_abs = 15.0,
    .sigma_emf_base_lateral = 2.0,
    .sigma_emf_base_wrist = 8.0,
    .sigma_emf_tx_rpy = 0.2617993877991494,  // 15 degrees
    .sigma_emf_tx_pos_x = 2.0,
    .sigma_emf_tx_pitch = 0.03490658503988659,  // 2 degrees
    .sigma_mcp_x_zero = 1.0,
    .enable_legacy_skeleton_meta_ratio = false,
};

/// The IK settings of the start angles (`dt` 1.0, not the solver default).
inline constexpr algo::QpIkConfig kCalibrationIkConfig{
    .position_weight = 160.0,
    .orientation_weight = 6.0,
    .task_gain = 0.5,
    .lm_damping = 1e-4,
    .global_damping = 1e-6,
    .dt = 1.0,
    .v_max = std::numbers::pi,
    .config_limit_gain = 0.5,
    .rest_pose_weight = 1.0,
    .rest_pose_weight_thumb_scale = 0.01,
    .temporal_smooth_weight = 20.0,
};

/// `meta_pos` x and z of every finger: they keep the starting document's values.
inline constexpr std::array<std::size_t, 10> kFixedParameters{6, 7, 17, 18, 28, 29, 39, 40, 50, 51};

/// 0.7 clamp(1 - pos/5) + 0.15 clamp(1 - rot/30) + 0.15 clamp(1 - hyperext/15).
double calibration_score(double mean_pos_rms_mm, double mean_rot_rms_deg,
                         std::size_t hyperext_total);
/// "A" from 0.85, "B" from 0.7, "C" from 0.5, else "D".
std::string calibration_grade(double score);

/// Calibrates a hand from its recorded poses (`required_poses` keys; frames
/// in metres, transmitter frame). `is_left`: the recording is of a left hand
/// (calibrated mirrored, results mirrored back). `first_skeleton`: start from
/// the first built-in hand model document instead of the second. Runs on
/// the calling thread for tens of seconds at most; writes progress lines to
/// standard error and, when `TELVAR_REPORT_DIR` is set and not empty, a
/// Markdown report into that directory. Violated internal preconditions
/// throw `InternalError`.
[[nodiscard]] std::expected<CalibrationResult, CalibrateError> calibrate(PoseRecording poses,
                                                                       bool is_left,
                                                                       bool first_skeleton);

namespace detail {

/// One optimiser run: minimise `algo::cost::nlopt_objective` with `data`
/// within the bounds, from the point in `x`.
struct OptimizerRun {
  algo::cost::ObjectiveData& data;
  std::span<const double> lower;
  std::span<const double> upper;
  double ftol_rel = 0.0;
  int max_evaluations = 0;
};

/// The optimiser's result code (NLopt's numbering) and final cost; the
/// final point is left in `x`.
struct OptimizerOutcome {
  int code = 0;
  double cost = 0.0;
};

using Optimizer = std::function<OptimizerOutcome(OptimizerRun& run, std::vector<double>& x)>;

/// NLopt's L-BFGS over the run. Throws `InternalError` when NLopt refuses a
/// setting.
OptimizerOutcome run_nlopt(OptimizerRun& run, std::vector<double>& x);

/// `calibrate` with the optimiser replaced (tests choose the outcome).
[[nodiscard]] std::expected<CalibrationResult, CalibrateError> calibrate_with(
    PoseRecording poses, bool is_left, bool first_skeleton, const Optimizer& optimizer);

}  // namespace detail

}  // namespace kivo::telvar::api
