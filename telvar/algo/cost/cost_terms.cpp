/*
 * Computes the calibration's cost terms as squared residuals over sigma squared. Pose terms run
 * kinematics per finger on a flat angle vector, model terms weigh finger and transmitter
 * parameters against reference values, and the pinch helpers turn pose names into finger numbers.
 * The functions hold no state. The objective repeats the palm, finger-base and pinch sums in its
 * own per-finger form, so a change to one of those has to be made in both places.
 */
#include "telvar/algo/cost/cost_terms.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/core.h>

#include "telvar/algo/qp_ik.hpp"
#include "telvar/internal_error.hpp"

namespace kivo::telvar::algo::cost {

namespace {

constexpr std::string_view kPinchPrefix = "pinchLoop_";

double sq(double v) { return v * v; }

// Flexion joints of the hyperextension term, within each finger's block.
constexpr std::array<std::size_t, 3> kThumbFlexion{1, 3, 4};
// `cost_and_gradient` repeats both index lists for the gradient; keep them equal.
constexpr std::array<std::size_t, 3> kFingerFlexion{0, 2, 3};

}  // namespace

// The transpose inverts the observed rotation, which leaves the error in the transmitter frame.
// `coil_terms` relies on this order, since its rotation axes are in that frame too.
Vec3 rotation_error(const Mat3& computed, const Mat3& observed) {
  return so3_log(computed * observed.transpose());
}

const FingerObservation& observation(std::span<const FingerObservation> observations,
                                     std::size_t finger) {
  if (finger >= observations.size()) {
    throw InternalError(fmt::format("index out of bounds: the len is {} but the index is {}",
                                    observations.size(), finger));
  }
  return observations[finger];
}

double coplanar_cost(const HandModel& model, std::span<const double> theta, double sigma) {
  double sum = 0.0;
  for (std::size_t k = 0; k < 5; ++k) {
    const auto frames = finger_frames_in_hand(model, k, theta_slice(k, theta));
    sum += sq(frames[4].position.y());
  }
  return sum / sq(sigma);
}

double orientation_cost(const HandModel& model, std::span<const double> theta, double sigma) {
  double sum = 0.0;
  for (std::size_t k = 0; k < 5; ++k) {
    const auto frames = finger_frames_in_hand(model, k, theta_slice(k, theta));
    // Entry (2,2) is the cosine of the angle between the tip's Z axis and +Z. Rounding can push it
    // just past 1, where acos would give NaN, hence the clamp. A tip tilted by 90 degrees adds
    // (pi/2)^2, about 2.47.
    const double z = std::clamp(frames[4].rotation(2, 2), -1.0, 1.0);
    sum += sq(std::acos(z));
  }
  return sum / sq(sigma);
}

double mcp_x_zero_cost(const HandModel& model, std::span<const double> theta, double sigma) {
  double sum = 0.0;
  for (std::size_t k = 1; k < 5; ++k) {
    const auto frames = finger_frames_in_hand(model, k, theta_slice(k, theta));
    sum += sq(frames[2].position.x() - frames[0].position.x());
  }
  return sum / sq(sigma);
}

double tabletop_theta_cost(std::span<const double> theta, double sigma) {
  // The gradient in `cost_and_gradient` has its own copy of these targets. With all angles at 0
  // and sigma 1 the cost is 4 * (pi/2)^2, about 9.87.
  constexpr std::array<double, 4> kRef{std::numbers::pi / 2.0, 0.0, 0.0, 0.0};
  double sum = 0.0;
  for (std::size_t k = 1; k < 5; ++k) {
    const auto angles = theta_slice(k, theta);
    for (std::size_t j = 0; j < 4; ++j) sum += sq(angles[j] - kRef[j]);
  }
  return sum / sq(sigma);
}

double pinch_contact_cost(const HandModel& model, std::span<const double> theta,
                          std::size_t target, double sigma) {
  const Vec3 thumb = finger_frames_in_hand(model, 0, theta_slice(0, theta))[4].position;
  const Vec3 tip = finger_frames_in_hand(model, target, theta_slice(target, theta))[4].position;
  return (thumb - tip).squaredNorm() / sq(sigma);
}

double hyperextension_cost(std::span<const double> theta, const JointLimits& limits,
                           double sigma) {
  double sum = 0.0;
  for (std::size_t k = 0; k < 5; ++k) {
    const auto angles = theta_slice(k, theta);
    for (std::size_t j : k == 0 ? kThumbFlexion : kFingerFlexion) {
      const double v = joint_limit_violation(limits, k, j, angles[j]);
      // Only a negative violation, an angle below its lower limit, costs anything here.
      if (v < 0.0) sum += sq(v);
    }
  }
  return sum / sq(sigma);
}

double emf_rx_range_cost(const HandModel& model, const HandModel& reference, double sigma_pos,
                         double sigma_rot) {
  double sum = 0.0;
  for (std::size_t k = 0; k < 5; ++k) {
    const FingerParams& p = model.finger(k);
    const FingerParams& r = reference.finger(k);
    // Millimetres and radians are divided by their own sigma before they are added, so the sum is
    // not divided again.
    sum += (p.emf_rx_pos - r.emf_rx_pos).squaredNorm() / sq(sigma_pos) +
           (p.emf_rx_rpy - r.emf_rx_rpy).squaredNorm() / sq(sigma_rot);
  }
  return sum;
}

// Works in the XZ plane, ignoring y. Finger k lands in slot k - 1 and slot 4 is the distance to
// the hand origin; the order has to match `kEmfBaseReference`.
std::array<double, 5> emf_base_distances(const HandModel& model) {
  const auto base = emf_base_pose(model);
  const double bx = base[0];
  const double bz = base[2];
  std::array<double, 5> d{};
  for (std::size_t k = 1; k < 5; ++k) {
    const Vec3& m = model.finger(k).meta_pos;
    d[k - 1] = std::sqrt(sq(bx - m.x()) + sq(bz - m.z()));
  }
  d[4] = std::sqrt(sq(bx) + sq(bz));
  return d;
}

// Fits the one scale s = d.c / c.c that best maps the reference onto the distances and charges
// what is left. Distances exactly twice the reference give s = 2 and cost 0, so only proportions
// count; `emf_base_abs_cost` handles size.
double emf_base_ratio_cost(const HandModel& model, double sigma) {
  const auto d = emf_base_distances(model);
  double dc = 0.0;
  double cc = 0.0;
  for (std::size_t i = 0; i < 5; ++i) {
    dc += d[i] * kEmfBaseReference[i];
    cc += sq(kEmfBaseReference[i]);
  }
  const double s = cc > 1e-12 ? dc / cc : 1.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < 5; ++i) sum += sq(d[i] - s * kEmfBaseReference[i]);
  return sum / sq(sigma);
}

double emf_base_abs_cost(const HandModel& model, double sigma) {
  const auto d = emf_base_distances(model);
  double sum = 0.0;
  for (std::size_t i = 0; i < 5; ++i) sum += sq(d[i] - kEmfBaseReference[i]);
  return sum / sq(sigma);
}

// Compares with the mean x of index to pinky: bases at x = 30, 10, -10 and -30 want the EMF base
// at x = 0.
double emf_base_lateral_cost(const HandModel& model, double sigma) {
  const double bx = emf_base_pose(model)[0];
  double mean = 0.0;
  for (std::size_t k = 1; k < 5; ++k) mean += model.finger(k).meta_pos.x();
  mean /= 4.0;
  return sq(bx - mean) / sq(sigma);
}

double emf_base_wrist_cost(const HandModel& model, double sigma) {
  const auto base = emf_base_pose(model);
  return sq(std::sqrt(sq(base[0]) + sq(base[2])) - kEmfBaseWristDistance) / sq(sigma);
}

double skeleton_ratio_cost(const HandModel& model, const HandModel& reference, bool legacy,
                           double sigma) {
  const double w = 1.0 / (sq(sigma) + 1e-12);
  double sum = 0.0;
  std::array<double, 5> s{};
  std::array<double, 5> s_ref{};
  for (std::size_t k = 0; k < 5; ++k) {
    const FingerParams& p = model.finger(k);
    const FingerParams& r = reference.finger(k);
    s[k] = p.bones.sum();
    s_ref[k] = r.bones.sum();
    // Bones are compared as shares of their finger: lengths 40, 20, 20 become 0.5, 0.25, 0.25, so
    // a uniformly scaled finger adds nothing here. Fingers of almost no length are skipped to
    // avoid dividing by zero.
    if (s[k] >= 1e-12 && s_ref[k] >= 1e-12) {
      for (int j = 0; j < 3; ++j) sum += w * sq(p.bones[j] / s[k] - r.bones[j] / s_ref[k]);
      if (legacy) {
        sum += w * sq(p.meta_pos.x() / s[k] - r.meta_pos.x() / s_ref[k]);
        sum += w * sq(p.meta_pos.z() / s[k] - r.meta_pos.z() / s_ref[k]);
      }
    }
  }
  double t = 0.0;
  double t_ref = 0.0;
  for (std::size_t k = 0; k < 5; ++k) {
    t += s[k];
    t_ref += s_ref[k];
  }
  // The share of the total length ties the fingers together: changing one bone alters all five
  // shares.
  if (t > 1e-12 && t_ref > 1e-12) {
    for (std::size_t k = 0; k < 5; ++k) sum += w * sq(s[k] / t - s_ref[k] / t_ref);
  }
  return sum;
}

PoseCost pose_cost(const HandModel& model, std::span<const FingerObservation> observations,
                   std::span<const double> theta,
                   std::optional<std::span<const double>> theta_ref, const CostWeights& weights) {
  if (theta.size() != kThetaValues) throw InternalError("expected flat 21-DOF theta slice");
  if (theta_ref && theta_ref->size() != kThetaValues) {
    throw InternalError("expected flat 21-DOF theta_ref slice");
  }
  if (observations.size() != kFingerCount) {
    throw InternalError(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}",
                                    observations.size(), kFingerCount));
  }
  PoseCost out;
  for (std::size_t k = 0; k < 5; ++k) {
    const Frame coil = finger_fk(model, k, theta_slice(k, theta)).frames[5];
    const double e_p = (coil.position - observations[k].position).squaredNorm();
    const double e_r = rotation_error(coil.rotation, observations[k].rotation).squaredNorm();
    // Mixes millimetres and radians unweighted: 3 mm and 0.4 rad give sqrt(9 + 0.16), about 3.03.
    out.finger_errors[k] = std::sqrt(e_p + e_r);
    out.pos_error_sq += e_p;
    out.rot_error_sq += e_r;
  }
  if (theta_ref) {
    for (std::size_t i = 0; i < kThetaValues; ++i) {
      out.theta_ref_error_sq += sq(theta[i] - (*theta_ref)[i]);
    }
  }
  // The three sigmas must be nonzero, `sigma_theta_ref` even without a reference, or its term
  // becomes 0 / 0.
  out.total = out.pos_error_sq / sq(weights.sigma_emf_pos) +
              out.rot_error_sq / sq(weights.sigma_emf_rot) +
              out.theta_ref_error_sq / sq(weights.sigma_theta_ref);
  return out;
}

std::optional<std::size_t> pinch_target_finger(std::string_view name) {
  if (name == "pinchLoop_index") return 1;
  if (name == "pinchLoop_middle") return 2;
  if (name == "pinchLoop_ring") return 3;
  if (name == "pinchLoop_pinky") return 4;
  return std::nullopt;
}

// Checks the prefix only, so it also accepts a name such as "pinchLoop_thumb", for which
// `checked_pinch_target` throws.
bool is_pinch_pose(std::string_view name) { return name.starts_with(kPinchPrefix); }

std::size_t checked_pinch_target(std::string_view name) {
  const auto target = pinch_target_finger(name);
  if (!target) throw InternalError(fmt::format("unknown pinchLoop pose: {}", name));
  return *target;
}

std::optional<double> optional_pull(double value, double reference, double sigma) {
  // Written as a negated test so that a NaN sigma is rejected too. Value 3, reference 1 and sigma
  // 2 give 1.
  if (!(sigma > 0.0) || !std::isfinite(sigma)) return std::nullopt;
  return sq(value - reference) / sq(sigma);
}

}  // namespace kivo::telvar::algo::cost
