/*
 * Evaluates the calibration's total cost with its gradient and adapts both to NLopt. The decision
 * vector holds six transmitter values, eleven per finger, then one block of joint angles per pose.
 * `cost_and_gradient` adds the coil, joint and pose-specific terms of each pose and the model-only
 * terms once, all into one value and one gradient. Some terms are differentiated by hand, others
 * by forward differences. `nlopt_objective` expands the optimiser's free variables through
 * `FixedProjection`, evaluates, reduces the gradient again and holds back exceptions for the
 * caller.
 */
#include "telvar/algo/cost/objective.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include <fmt/core.h>
#include <nlopt.h>

#include "base/num_text.hpp"
#include "telvar/internal_error.hpp"
#include "telvar/stderr_line.hpp"

namespace kivo::telvar::algo::cost {

namespace {

constexpr double kH = kFiniteDifferenceStep;
// Order within a block: meta x, meta z, three bones, coil position, coil roll-pitch-yaw. Finger 2
// starts at 6 + 11 * 2 = 28.
constexpr std::size_t kBlock = 11;  // model values per finger

double sq(double v) { return v * v; }

void require_len(std::size_t end, std::size_t len) {
  if (end > len) {
    throw InternalError(
        fmt::format("range end index {} out of range for slice of length {}", end, len));
  }
}

// Axes of d R / d(roll, pitch, yaw) for R = Rz(yaw) Ry(pitch) Rx(roll), in
// the frame R maps into.
std::array<Vec3, 3> rpy_axes(const Vec3& rpy) {
  // The first axis is X turned by pitch and yaw, the second Y turned by yaw alone, the third plain
  // Z. At zero angles they are the unit axes.
  const double sp = std::sin(rpy.y());
  const double cp = std::cos(rpy.y());
  const double sy = std::sin(rpy.z());
  const double cy = std::cos(rpy.z());
  return {Vec3(cy * cp, sy * cp, -sp), Vec3(-sy, cy, 0.0), Vec3(0.0, 0.0, 1.0)};
}

// Gradient sink of one decision vector.
struct Grad {
  std::vector<double>& g;
  void add(std::size_t i, double v) { g[i] += v; }
};

// ---- coil terms, analytic -------------------------------------------------

void coil_terms(const HandModel& model, const CalibPose& pose, std::span<const double> theta,
                std::size_t base, const CostWeights& w, double& value, Grad g) {
  // One forward-kinematics pass per finger yields all the derivatives below. The factor 2 comes
  // from the square: a residual of 3 mm with sigma 2 costs 9/4 and has slope 2 * 3 / 4 = 1.5.
  const double wp = 2.0 / sq(w.sigma_emf_pos);
  const double wr = 2.0 / sq(w.sigma_emf_rot);
  const Rigid tx = emf_tx_transform(model);
  const auto tx_axes = rpy_axes(model.emf_tx_rpy);
  for (std::size_t k = 0; k < 5; ++k) {
    const FingerChain chain = finger_fk(model, k, theta_slice(k, theta));
    const Frame& coil = chain.frames[5];
    const FingerObservation& obs = observation(pose.observations, k);
    const Vec3 r = coil.position - obs.position;
    const Vec3 rot = rotation_error(coil.rotation, obs.rotation);
    value += r.squaredNorm() / sq(w.sigma_emf_pos) + rot.squaredNorm() / sq(w.sigma_emf_rot);

    // Turning the coil by a small vector a changes |rot|^2 by 2 rot.a to first order, because the
    // derivative of the logarithm leaves rot itself unchanged. No extra Jacobian is needed.
    const Vec3 gp = wp * r;    // d/dp of |r|^2 / sigma^2
    const Vec3 gr = wr * rot;  // d/dw of |w|^2 / sigma^2
    // Shifting the transmitter position carries the coil along one to one and does not turn it.
    for (int i = 0; i < 3; ++i) g.add(static_cast<std::size_t>(i), gp[i]);
    // The transmitter angles swing the coil about `tx.translation`, which gives axis x lever for
    // the position, and also turn it about the same axis.
    const Vec3 lever = coil.position - tx.translation;
    for (std::size_t i = 0; i < 3; ++i) {
      g.add(3 + i, gp.dot(tx_axes[i].cross(lever)) + gr.dot(tx_axes[i]));
    }
    const std::size_t b = 6 + kBlock * k;
    // Meta x and z shift the whole finger along the hand's X and Z axes; columns 0 and 2 are those
    // axes in the transmitter frame.
    g.add(b, gp.dot(tx.rotation.col(0)));
    g.add(b + 1, gp.dot(tx.rotation.col(2)));
    // Each bone runs along its frame's signed Z (`kBoneZ`).
    const std::array<std::size_t, 3> bone_frames =
        k == 0 ? std::array<std::size_t, 3>{2, 3, 4} : std::array<std::size_t, 3>{1, 3, 4};
    // Position is linear in bone length, so the offset of a unit bone is the derivative. Bone
    // length does not turn the coil, hence no rotation part.
    for (std::size_t s = 0; s < 3; ++s) {
      g.add(b + 2 + s, gp.dot(chain.frames[bone_frames[s]].rotation * bone_offset(1.0)));
    }
    const Mat3& tip = chain.frames[4].rotation;
    const auto rx_axes = rpy_axes(model.finger(k).emf_rx_rpy);
    // The coil's offset moves it along the tip's axes without turning it, and its own angles turn
    // it without moving it, so each gets a single part.
    for (std::size_t i = 0; i < 3; ++i) {
      g.add(b + 5 + i, gp.dot(tip.col(static_cast<Eigen::Index>(i))));
      g.add(b + 8 + i, gr.dot(tip * rx_axes[i]));
    }
    const std::size_t joints = base + theta_offset(k);
    // A joint turns everything beyond it about axis a through o. With a along Z and the coil 10 mm
    // along X from o, the coil moves 10 mm per radian along Y.
    for (Eigen::Index j = 0; j < chain.joint_axes.cols(); ++j) {
      const Vec3 a = chain.joint_axes.col(j);
      const Vec3 o = chain.joint_origins.col(j);
      g.add(joints + static_cast<std::size_t>(j), gp.dot(a.cross(coil.position - o)) + gr.dot(a));
    }
  }
}

/// The model of `xm` with value `i` moved by the finite-difference step;
/// `xm` is as it was on return.
HandModel perturbed_model(const HandModel& reference, ModelVector& xm, std::size_t i) {
  // The old value is put back rather than subtracting the step, since (v + h) - h need not equal v
  // in floating point.
  const double keep = xm[i];
  xm[i] = keep + kH;
  HandModel m = HandModel::from_vec(reference, xm);
  xm[i] = keep;
  return m;
}

// ---- per-finger terms, forward differences ----------------------------------
//
// A term of one pose is combine(part(finger 0), ..., part(finger 4)) over the
// fingers it reads. A perturbation that cannot reach a finger (another
// finger's angle or model block) leaves that finger's part bit for bit as it
// was, so only the reached parts are recomputed: the differences equal those
// of a full re-evaluation exactly.

using Part = std::array<double, 3>;
using Parts = std::array<Part, 5>;

// `fingers` must hold distinct numbers, or their derivatives are added twice. For palmFlat this
// makes 5 + 21 + 30 + 25 = 81 part calls, against 53 * 5 = 265 if each evaluation covered all
// fingers.
template <class PartFn, class CombineFn>
double numeric_pose_term(const HandModel& reference, const ModelVector& x_model,
                         const HandModel& model, std::span<const double> theta, std::size_t base,
                         std::span<const std::size_t> fingers, PartFn part, CombineFn combine,
                         Grad g) {
  Parts parts{};
  for (std::size_t k : fingers) parts[k] = part(model, k, theta_slice(k, theta));
  const double f0 = combine(parts);

  std::array<double, kThetaValues> moved{};
  std::copy(theta.begin(), theta.end(), moved.begin());
  for (std::size_t k : fingers) {
    const std::size_t off = theta_offset(k);
    for (std::size_t j = 0; j < theta_length(k); ++j) {
      const double keep = moved[off + j];
      moved[off + j] = keep + kH;
      Parts p = parts;
      p[k] = part(model, k, theta_slice(k, moved));
      moved[off + j] = keep;
      g.add(base + off + j, (combine(p) - f0) / kH);
    }
  }

  ModelVector xm = x_model;
  auto perturbed = [&](std::size_t i) { return perturbed_model(reference, xm, i); };
  // The six transmitter values belong to the whole hand, so the parts of all listed fingers are
  // recomputed.
  for (std::size_t i = 0; i < 6; ++i) {
    const HandModel m = perturbed(i);
    Parts p = parts;
    for (std::size_t k : fingers) p[k] = part(m, k, theta_slice(k, theta));
    g.add(i, (combine(p) - f0) / kH);
  }
  for (std::size_t k : fingers) {
    // meta x, meta z and the bones; the coil placement never reaches the
    // frames these terms read.
    for (std::size_t e = 0; e < 5; ++e) {
      const std::size_t i = 6 + kBlock * k + e;
      const HandModel m = perturbed(i);
      Parts p = parts;
      p[k] = part(m, k, theta_slice(k, theta));
      g.add(i, (combine(p) - f0) / kH);
    }
  }
  return f0;
}

// Parts of the palmFlat terms: tip y^2, tip Z angle^2, (PIP x - base x)^2.
Part palm_part(const HandModel& model, std::size_t k, std::span<const double> angles) {
  const auto frames = finger_frames_in_hand(model, k, angles);
  const double z = std::clamp(frames[4].rotation(2, 2), -1.0, 1.0);
  const double mcp = k == 0 ? 0.0 : sq(frames[2].position.x() - frames[0].position.x());
  return {sq(frames[4].position.y()), sq(std::acos(z)), mcp};
}

// Returns coordinates rather than a cost, because the contact term couples two tips and can only
// be formed in the combine step.
Part tip_part(const HandModel& model, std::size_t k, std::span<const double> angles) {
  const Vec3 tip = finger_frames_in_hand(model, k, angles)[4].position;
  return {tip.x(), tip.y(), tip.z()};
}

constexpr std::array<std::size_t, 5> kAllFingers{0, 1, 2, 3, 4};
constexpr std::array<std::size_t, 4> kFourFingers{1, 2, 3, 4};

// Sums in the order of the term functions, so values match them exactly.
double palm_combine(const Parts& p, const CostWeights& w) {
  double coplanar = 0.0;
  double orientation = 0.0;
  double mcp = 0.0;
  for (std::size_t k = 0; k < 5; ++k) {
    coplanar += p[k][0];
    orientation += p[k][1];
  }
  for (std::size_t k = 1; k < 5; ++k) mcp += p[k][2];
  return coplanar / sq(w.sigma_coplanar) + orientation / sq(w.sigma_orientation) +
         mcp / sq(w.sigma_mcp_x_zero);
}

// Reuses `palm_part` for tableTop but reads only slot 2 of index to pinky.
double mcp_combine(const Parts& p, const CostWeights& w) {
  double mcp = 0.0;
  for (std::size_t k = 1; k < 5; ++k) mcp += p[k][2];
  return mcp / sq(w.sigma_mcp_x_zero);
}

// ---- global terms -------------------------------------------------------------

double emf_base_four(const HandModel& m, const CostWeights& w) {
  return emf_base_ratio_cost(m, w.sigma_emf_base_ratio) +
         emf_base_abs_cost(m, w.sigma_emf_base_abs) +
         emf_base_lateral_cost(m, w.sigma_emf_base_lateral) +
         emf_base_wrist_cost(m, w.sigma_emf_base_wrist);
}

// Leaves out the wrist term, which reads no finger base and so has no slope in meta x or z.
double emf_base_three(const HandModel& m, const CostWeights& w) {
  return emf_base_ratio_cost(m, w.sigma_emf_base_ratio) +
         emf_base_abs_cost(m, w.sigma_emf_base_abs) +
         emf_base_lateral_cost(m, w.sigma_emf_base_lateral);
}

// Adds the terms that depend on the model alone, once for all poses.
void global_terms(const HandModel& model, const HandModel& reference, const ModelVector& xm_in,
                  const CostWeights& w, double& value, Grad g) {
  // emf_rx_range, analytic.
  value += emf_rx_range_cost(model, reference, w.sigma_rx_pos, w.sigma_rx_rot);
  for (std::size_t k = 0; k < 5; ++k) {
    const FingerParams& p = model.finger(k);
    const FingerParams& r = reference.finger(k);
    for (int i = 0; i < 3; ++i) {
      const auto iu = static_cast<std::size_t>(i);
      // Offsets 11 and 14 skip the six transmitter values and the block's first five or eight
      // entries: finger 1's coil x is at 11 + 11 = 22.
      g.add(11 + kBlock * k + iu, 2.0 * (p.emf_rx_pos[i] - r.emf_rx_pos[i]) / sq(w.sigma_rx_pos));
      g.add(14 + kBlock * k + iu, 2.0 * (p.emf_rx_rpy[i] - r.emf_rx_rpy[i]) / sq(w.sigma_rx_rot));
    }
  }

  // EMF base terms, numerically.
  value += emf_base_ratio_cost(model, w.sigma_emf_base_ratio);
  value += emf_base_abs_cost(model, w.sigma_emf_base_abs);
  value += emf_base_lateral_cost(model, w.sigma_emf_base_lateral);
  value += emf_base_wrist_cost(model, w.sigma_emf_base_wrist);
  ModelVector xm = xm_in;
  auto perturbed = [&](std::size_t i) { return perturbed_model(reference, xm, i); };
  const double four = emf_base_four(model, w);
  for (std::size_t i = 0; i < 6; ++i) g.add(i, (emf_base_four(perturbed(i), w) - four) / kH);
  const double three = emf_base_three(model, w);
  // Only index to pinky and only meta x and z matter: the base distances and the lateral mean read
  // nothing else of a finger.
  for (std::size_t k = 1; k < 5; ++k) {
    for (std::size_t e = 0; e < 2; ++e) {
      const std::size_t i = 6 + kBlock * k + e;
      g.add(i, (emf_base_three(perturbed(i), w) - three) / kH);
    }
  }

  // emf_tx_rpy towards zero, analytic.
  value += model.emf_tx_rpy.squaredNorm() / sq(w.sigma_emf_tx_rpy);
  for (int i = 0; i < 3; ++i) {
    g.add(3 + static_cast<std::size_t>(i), 2.0 * model.emf_tx_rpy[i] / sq(w.sigma_emf_tx_rpy));
  }
  if (auto v = optional_pull(model.emf_tx_pos.x(), reference.emf_tx_pos.x(), w.sigma_emf_tx_pos_x)) {
    value += *v;
    g.add(0, 2.0 * (model.emf_tx_pos.x() - reference.emf_tx_pos.x()) / sq(w.sigma_emf_tx_pos_x));
  }
  // Index 4 is pitch, after three position values and roll. This pull comes on top of the one
  // towards zero; a sigma that is not positive and finite drops value and slope together.
  if (auto v = optional_pull(model.emf_tx_rpy.y(), reference.emf_tx_rpy.y(), w.sigma_emf_tx_pitch)) {
    value += *v;
    g.add(4, 2.0 * (model.emf_tx_rpy.y() - reference.emf_tx_rpy.y()) / sq(w.sigma_emf_tx_pitch));
  }

  // skeleton_ratio, numerically over meta x, z and the bones of every finger.
  const bool legacy = w.enable_legacy_skeleton_meta_ratio;
  const double skeleton = skeleton_ratio_cost(model, reference, legacy, w.sigma_skeleton_ratio);
  value += skeleton;
  // The cost needs all fingers each time, because one bone changes the total length behind every
  // finger's share. Without `legacy` the meta columns come out as zero.
  for (std::size_t k = 0; k < 5; ++k) {
    for (std::size_t e = 0; e < 5; ++e) {
      const std::size_t i = 6 + kBlock * k + e;
      g.add(i, (skeleton_ratio_cost(perturbed(i), reference, legacy, w.sigma_skeleton_ratio) -
                skeleton) /
                   kH);
    }
  }
}

}  // namespace

// `x` may be longer than the poses need; the surplus gets a zero gradient. A shorter one throws,
// as does an unknown pinch name, and without poses only the global terms remain.
// `context.reference` must not be null.
CostAndGradient cost_and_gradient(std::span<const double> x, const CostContext& context) {
  const HandModel& reference = *context.reference;
  const CostWeights& w = context.weights;
  require_len(kModelValues, x.size());
  ModelVector xm{};
  std::copy_n(x.begin(), kModelValues, xm.begin());
  const HandModel model = HandModel::from_vec(reference, xm);

  CostAndGradient out;
  out.gradient.assign(x.size(), 0.0);
  Grad g{out.gradient};
  double& value = out.value;

  for (std::size_t p = 0; p < context.poses.size(); ++p) {
    const CalibPose& pose = context.poses[p];
    const std::size_t base = kModelValues + kThetaValues * p;
    require_len(base + kThetaValues, x.size());
    const std::span<const double> theta = x.subspan(base, kThetaValues);

    coil_terms(model, pose, theta, base, w, value, g);

    if (pose.theta_ref) {
      const std::vector<double>& ref = *pose.theta_ref;
      require_len(kThetaValues, ref.size());
      for (std::size_t i = 0; i < kThetaValues; ++i) {
        const double d = theta[i] - ref[i];
        value += sq(d) / sq(w.sigma_theta_ref);
        g.add(base + i, 2.0 * d / sq(w.sigma_theta_ref));
      }
    }

    value += hyperextension_cost(theta, context.limits, w.sigma_hyperext);
    // The slope mirrors `hyperextension_cost`, treating the violation as growing one for one with
    // the angle. At 0.1 rad below the limit with sigma 0.05 the cost is 4 and the slope -80, so a
    // descent step raises the angle.
    for (std::size_t k = 0; k < 5; ++k) {
      const auto angles = theta_slice(k, theta);
      for (std::size_t j : k == 0 ? std::array<std::size_t, 3>{1, 3, 4}
                                  : std::array<std::size_t, 3>{0, 2, 3}) {
        const double v = joint_limit_violation(context.limits, k, j, angles[j]);
        if (v < 0.0) g.add(base + theta_offset(k) + j, 2.0 * v / sq(w.sigma_hyperext));
      }
    }

    // This name and tableTop are matched exactly, pinches by prefix; a pose with another name
    // keeps only the terms above.
    if (pose.name == "palmFlat") {
      value += numeric_pose_term(
          reference, xm, model, theta, base, kAllFingers, palm_part,
          [&](const Parts& parts) { return palm_combine(parts, w); }, g);
    } else if (pose.name == "tableTop") {
      value += tabletop_theta_cost(theta, w.sigma_tabletop_theta);
      for (std::size_t k = 1; k < 5; ++k) {
        // Must equal `kRef` in `tabletop_theta_cost`, which supplies the value.
        const double refs[] = {std::numbers::pi / 2.0, 0.0, 0.0, 0.0};
        const auto angles = theta_slice(k, theta);
        for (std::size_t j = 0; j < 4; ++j) {
          g.add(base + theta_offset(k) + j,
                2.0 * (angles[j] - refs[j]) / sq(w.sigma_tabletop_theta));
        }
      }
      value += numeric_pose_term(
          reference, xm, model, theta, base, kFourFingers, palm_part,
          [&](const Parts& parts) { return mcp_combine(parts, w); }, g);
    } else if (is_pinch_pose(pose.name)) {
      const std::size_t target = checked_pinch_target(pose.name);
      // The target is 1 to 4, so the thumb is not listed twice.
      const std::array<std::size_t, 2> fingers{0, target};
      value += numeric_pose_term(
          reference, xm, model, theta, base, fingers, tip_part,
          [&](const Parts& parts) {
            const Vec3 a(parts[0][0], parts[0][1], parts[0][2]);
            const Vec3 b(parts[target][0], parts[target][1], parts[target][2]);
            return (a - b).squaredNorm() / sq(w.sigma_contact);
          },
          g);
    }
  }

  global_terms(model, reference, xm, w, value, g);
  return out;
}

// `fixed_` takes its size from `base_` because the parameter has been moved from by then; this
// needs `base_` declared before `fixed_`. An empty index list leaves all values free.
FixedProjection::FixedProjection(std::vector<double> base, std::span<const std::size_t> fixed_indices)
    : base_(std::move(base)), fixed_(base_.size(), false) {
  for (std::size_t i : fixed_indices) {
    if (i >= base_.size()) {
      throw InternalError(
          fmt::format("fixed parameter index {} out of bounds for full len {}", i, base_.size()));
    }
    if (fixed_[i]) throw InternalError(fmt::format("duplicate fixed parameter index {}", i));
    fixed_[i] = true;
  }
  reduced_len_ = static_cast<std::size_t>(std::count(fixed_.begin(), fixed_.end(), false));
}

// Base {10, 20, 30} with index 1 fixed turns reduced {1, 3} into {1, 20, 3}.
std::vector<double> FixedProjection::expand(std::span<const double> reduced) const {
  if (reduced.size() != reduced_len_) {
    throw InternalError(fmt::format("reduced vector length {} != projection reduced length {}",
                                    reduced.size(), reduced_len_));
  }
  std::vector<double> out = base_;
  std::size_t next = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!fixed_[i]) out[i] = reduced[next++];
  }
  return out;
}

// The counterpart of `expand`. It serves for gradients too: fixed values do not vary, so their
// slopes are simply dropped.
std::vector<double> FixedProjection::reduce(std::span<const double> full) const {
  if (full.size() != base_.size()) {
    throw InternalError(fmt::format("full vector length {} != projection full length {}",
                                    full.size(), base_.size()));
  }
  std::vector<double> out;
  out.reserve(reduced_len_);
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (!fixed_[i]) out.push_back(full[i]);
  }
  return out;
}

// `data` must point to an ObjectiveData whose projection and context outlive the run. The gradient
// is computed even when NLopt passes a null `grad`.
double nlopt_objective(unsigned n, const double* x, double* grad, void* data) noexcept {
  auto* d = static_cast<ObjectiveData*>(data);
  try {
    const std::vector<double> full = d->projection->expand(std::span<const double>(x, n));
    const CostAndGradient cg = cost_and_gradient(full, *d->context);
    if (cg.gradient.size() != full.size()) {
      throw InternalError(fmt::format("full gradient length {} != full vector length {}",
                                      cg.gradient.size(), full.size()));
    }
    const std::vector<double> reduced = d->projection->reduce(cg.gradient);
    // `fetch_add` returns the old count, so lines appear for evaluations 0, 1000, 2000. An
    // evaluation that throws before this point is not counted.
    const std::uint32_t k = d->evaluations.fetch_add(1);
    if (k % 1000 == 0) {
      write_stderr_line(fmt::format("[optimize] eval #{}, cost = {}", k,
                                    base::num::fixed(cg.value, 4)));  // asserted by tests
    }
    if (grad != nullptr) {
      if (reduced.size() != n) {
        throw InternalError(
            fmt::format("gradient length {} != output buffer length {}", reduced.size(), n));
      }
      std::copy(reduced.begin(), reduced.end(), grad);
    }
    return cg.value;
  } catch (...) {
    // Nothing may unwind through the optimiser's C frames: keep the first
    // exception, stop the run and let the caller rethrow it afterwards.
    if (!d->error) d->error = std::current_exception();
    // The stop takes effect once this call returns. The huge value keeps the failed point from
    // looking like an improvement to a minimiser.
    if (d->handle != nullptr) nlopt_force_stop(d->handle);
    return HUGE_VAL;
  }
}

}  // namespace kivo::telvar::algo::cost
