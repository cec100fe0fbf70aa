/*
 * Scores recorded calibration poses in two ways. The URDF chain, driven with each pose's joint
 * angles, gives the per-finger coil errors and the pinch distance, while the hand model gives the
 * weighted cost and the RMS errors. One chain serves all poses in turn, so a finger's angles must
 * be set before its coil or tip is read. Chain lengths are scaled by 1000 to match the millimetres
 * of the observations.
 */
#include "telvar/algo/evaluate.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "telvar/algo/hand_chain.hpp"
#include "telvar/internal_error.hpp"

namespace kivo::telvar::algo {

namespace {

constexpr double kDegrees = 57.29577951308232;

// The returned span outlives the call because both arrays have static storage. Indices count
// within one finger, so a thumb slice needs at least five angles and another finger's at least
// four.
std::span<const std::size_t> examined_flexion(std::size_t finger) {
  static constexpr std::array<std::size_t, 2> kThumb{3, 4};
  static constexpr std::array<std::size_t, 3> kFinger{0, 2, 3};
  if (finger == 0) return kThumb;
  return kFinger;
}

std::vector<double> degrees(std::span<const double> radians) {
  std::vector<double> out;
  out.reserve(radians.size());
  for (double r : radians) out.push_back(r * kDegrees);
  return out;
}

double weighted_cost(const HandModel& model, const cost::CalibPose& pose,
                     std::span<const double> theta, const cost::CostWeights& w) {
  using namespace cost;
  // The reference here is all zeros, even if the pose carries its own theta_ref.
  if (pose.name == "palmFlat") {
    const std::array<double, kThetaValues> zeros{};
    return pose_cost(model, pose.observations, theta, std::span<const double>(zeros), w).total +
           coplanar_cost(model, theta, w.sigma_coplanar) +
           orientation_cost(model, theta, w.sigma_orientation) +
           mcp_x_zero_cost(model, theta, w.sigma_mcp_x_zero);
  }
  // No reference angles are passed for this pose or for a pinch; the added terms stand in their
  // place.
  if (pose.name == "tableTop") {
    return pose_cost(model, pose.observations, theta, std::nullopt, w).total +
           tabletop_theta_cost(theta, w.sigma_tabletop_theta) +
           mcp_x_zero_cost(model, theta, w.sigma_mcp_x_zero);
  }
  if (is_pinch_pose(pose.name)) {
    return pose_cost(model, pose.observations, theta, std::nullopt, w).total +
           pinch_contact_cost(model, theta, checked_pinch_target(pose.name), w.sigma_contact);
  }
  std::optional<std::span<const double>> ref;
  if (pose.theta_ref) ref = std::span<const double>(*pose.theta_ref);
  return pose_cost(model, pose.observations, theta, ref, w).total;
}

}  // namespace

std::expected<std::vector<PoseEval>, std::string> evaluate_poses(
    const std::string& urdf_path, const HandModel& model, std::span<const cost::CalibPose> poses,
    std::span<const std::vector<double>> thetas, const cost::CostWeights& weights,
    const JointLimits& limits) {
  auto chain = UrdfHandChain::load(urdf_path);
  if (!chain) return std::unexpected(std::string("URDF load failed in evaluate_poses"));
  // Surplus angle lists are accepted and ignored; too few would make thetas[i] read past the end.
  if (thetas.size() < poses.size()) {
    throw InternalError(fmt::format("evaluate_poses: {} joint-angle lists for {} poses",
                                    thetas.size(), poses.size()));
  }

  std::vector<PoseEval> out;
  out.reserve(poses.size());
  for (std::size_t i = 0; i < poses.size(); ++i) {
    const cost::CalibPose& pose = poses[i];
    const std::vector<double>& theta = thetas[i];
    std::optional<std::span<const double>> ref;
    if (pose.theta_ref) ref = std::span<const double>(*pose.theta_ref);
    // Only the squared error sums of this result are used, for the RMS values below; the reported
    // cost comes from weighted_cost, which adds the pose-specific terms.
    const cost::PoseCost pc = cost::pose_cost(model, pose.observations, theta, ref, weights);

    PoseEval eval;
    eval.name = pose.name;
    for (std::size_t f = 0; f < 5; ++f) {
      const auto angles = theta_slice(f, theta);
      chain->set_angles(f, angles);
      const Rigid coil = chain->coil_pose(f);
      const FingerObservation& obs = cost::observation(pose.observations, f);
      FingerEval& fe = eval.fingers[f];
      fe.finger = kFingerNames[f];
      fe.computed_mm = coil.translation * 1000.0;
      fe.observed_mm = obs.position;
      fe.position_error_mm = (fe.computed_mm - obs.position).norm();
      // The trace of a relative rotation is 1 + 2 cos(angle), so a trace of 1 gives c = 0 and 90
      // degrees. Rounding can push c just past 1, where acos would return NaN, hence the clamp.
      const double c = std::clamp(((coil.rotation * obs.rotation.transpose()).trace() - 1.0) / 2.0,
                                  -1.0, 1.0);
      const double angle = std::acos(c);
      fe.rotation_error_deg = (angle < 1e-10 ? 0.0 : angle) * kDegrees;
      fe.angles_deg = degrees(angles);
      if (pose.theta_ref) fe.reference_deg = degrees(theta_slice(f, *pose.theta_ref));
      for (std::size_t k : examined_flexion(f)) {
        const double v = joint_limit_violation(limits, f, k, angles[k]);
        // A negative violation means below the lower limit; zero or a positive value is not
        // counted.
        if (v < 0.0) {
          fe.below_limit.push_back(k);
          ++eval.hyperext_count;
          // The minimum starts at 0, so a joint at -0.1 rad records about -5.73, while one below a
          // positive limit leaves it unchanged.
          eval.min_hyperext_deg = std::min(eval.min_hyperext_deg, angles[k] * kDegrees);
        }
      }
    }
    if (const auto target = cost::pinch_target_finger(pose.name)) {
      chain->set_angles(0, theta_slice(0, theta));
      const Vec3 thumb = chain->tip_position(0) * 1000.0;
      chain->set_angles(*target, theta_slice(*target, theta));
      const Vec3 tip = chain->tip_position(*target) * 1000.0;
      eval.pinch_distance_mm = (thumb - tip).norm();
    }
    eval.weighted_cost = weighted_cost(model, pose, theta, weights);
    // The sums are averaged over the five fingers: a squared sum of 500 gives an RMS of 10 mm.
    eval.pos_rms_mm = std::sqrt(pc.pos_error_sq / 5.0);
    eval.rot_rms_deg = std::sqrt(pc.rot_error_sq / 5.0) * kDegrees;
    out.push_back(std::move(eval));
  }
  return out;
}

}  // namespace kivo::telvar::algo
