/*
 * Moves one finger's joint angles towards a target pose in repeated steps, each the minimiser of a
 * quadratic cost inside per-joint bounds. The cost combines the pose error, taken as a
 * rigid-motion logarithm, with damping, rest-pose and smoothing terms. The box solver first
 * guesses the active bounds in bulk and falls back to a slower active-set method. Current and
 * previous angles are kept per finger between calls as warm start and for smoothing; step_finger
 * advances them itself, while solve_finger tries up to three speeds from one start and stores the
 * best result.
 */
#include "telvar/algo/qp_ik.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "base/num_text.hpp"
#include "telvar/internal_error.hpp"

namespace kivo::telvar::algo {

namespace {

constexpr double kRetryGoodEnough = 0.005;

bool all_finite(std::span<const double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

bool finite_target(const IkTarget& target) {
  return target.position.allFinite() && target.rotation.allFinite();
}

}  // namespace

std::expected<void, std::string> QpIkConfig::validate() const {
  auto fail = [](const char* rule, double value) {
    return std::unexpected(fmt::format("QpIkConfig: {} (got {})", rule, base::num::plain(value)));
  };
  // Written as negated passes so that NaN fails.
  if (!(dt > 0.0)) return fail("dt must be > 0", dt);
  if (!(v_max >= 0.0)) return fail("v_max must be >= 0", v_max);
  if (!(lm_damping >= 0.0)) return fail("lm_damping must be >= 0", lm_damping);
  if (!(global_damping >= 0.0)) return fail("global_damping must be >= 0", global_damping);
  if (!(rest_pose_weight >= 0.0)) return fail("rest_pose_weight must be >= 0", rest_pose_weight);
  if (!(rest_pose_weight_thumb_scale >= 0.0)) {
    return fail("rest_pose_weight_thumb_scale must be >= 0", rest_pose_weight_thumb_scale);
  }
  if (!(temporal_smooth_weight >= 0.0)) {
    return fail("temporal_smooth_weight must be >= 0", temporal_smooth_weight);
  }
  // A gain above 1 would let a step pass the limit it is scaled from. At q = 0.2 with an upper
  // limit of 1.0, gain 0.5 allows a step of 0.4 and gain 1 the full 0.8.
  if (!(config_limit_gain >= 0.0 && config_limit_gain <= 1.0)) {
    return fail("config_limit_gain must be in [0, 1]", config_limit_gain);
  }
  return {};
}

// Radians in joint order; 0.26, 0.35 and 0.17 are about 15, 20 and 10 degrees. The thumb has one
// more joint in front, which rests at 0.
std::vector<double> finger_rest_pose(std::size_t finger) {
  if (finger == 0) return {0.0, 0.26, 0.0, 0.35, 0.17};
  return {0.26, 0.0, 0.35, 0.17};
}

// Returns axis times angle. The general case reads the axis from the antisymmetric part: a quarter
// turn about z has trace 1, so theta is pi/2, and the last entry is pi/4 * (1 - (-1)) = pi/2.
Vec3 so3_log(const Mat3& r) {
  // Rounding can push the cosine slightly past 1 or -1, where acos returns NaN.
  const double cos_theta = std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0);
  const double theta = std::acos(cos_theta);
  if (std::fabs(theta) < 1e-10) return Vec3::Zero();
  if (theta > std::numbers::pi - 1e-6) {
    const Mat3 b = r + Mat3::Identity();
    Eigen::Index best = 0;
    double best_norm = b.col(0).norm();
    for (Eigen::Index c = 1; c < 3; ++c) {
      const double n = b.col(c).norm();
      if (n > best_norm) {
        best = c;
        best_norm = n;
      }
    }
    if (best_norm < 1e-12) return Vec3::Zero();
    return theta * b.col(best) / best_norm;
  }
  return theta / (2.0 * std::sin(theta)) *
         Vec3(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
}

// The translational part comes first and the rotation vector last, the same order as the task
// weights and Jacobian rows in step_finger. Without rotation the translational part is t itself.
Vec6 se3_log(const Mat3& r, const Vec3& t) {
  const Vec3 omega = so3_log(r);
  const double theta = omega.norm();
  const Mat3 k = skew(omega);
  // The closed form divides by zero at theta = 0. Its limit there is 1/12, and at pi/2 the value
  // has only grown to about 0.087.
  const double c = theta >= 1e-8 ? 1.0 / (theta * theta) -
                                       std::sin(theta) / (2.0 * theta * (1.0 - std::cos(theta)))
                                 : 1.0 / 12.0;
  const Mat3 v_inv = Mat3::Identity() - 0.5 * k + c * (k * k);
  Vec6 out;
  out << v_inv * t, omega;
  return out;
}

// Maps a small motion applied on the right of the transform to the resulting change of its
// se3_log. Both diagonal blocks are the rotational part j, the coupling block is b * j, and the
// lower left stays zero because translation has no influence on the rotation vector.
Mat6 se3_right_jacobian_inverse(const Mat3& r, const Vec3& t) {
  const Vec3 omega = so3_log(r);
  const double theta = omega.norm();
  const Mat3 k = skew(omega);
  Mat3 j;
  Mat3 b;
  if (theta >= 1e-8) {
    const double s = std::sin(theta);
    const double one_minus_cos = 1.0 - std::cos(theta);
    const double theta2 = theta * theta;
    const double a = 1.0 / theta2 - s / (2.0 * theta * one_minus_cos);
    const double bb = theta * s / (2.0 * one_minus_cos);
    const double d =
        ((s / theta + 1.0) / theta2) * (1.0 / (2.0 * one_minus_cos)) - 2.0 / (theta2 * theta2);
    const double w = omega.dot(t);
    j = bb * Mat3::Identity() + a * omega * omega.transpose() + 0.5 * k;
    b = (d * w * omega - (2.0 * a + d * theta2) * t) * omega.transpose() +
        a * omega * t.transpose() + a * w * Mat3::Identity() + 0.5 * skew(t);
  } else {
    j = Mat3::Identity() + 0.5 * k + (k * k) / 12.0;
    b = 0.5 * skew(t);
  }
  Mat6 out = Mat6::Zero();
  out.topLeftCorner<3, 3>() = j;
  out.topRightCorner<3, 3>() = b * j;
  out.bottomRightCorner<3, 3>() = j;
  return out;
}

namespace {

enum class Bound { Free, AtLower, AtUpper };
using BoundStates = std::array<Bound, kMaxQpJoints>;

constexpr double kReleaseTolerance = 1e-10;

// Minimiser over the free variables with the bound ones held: solves
// H_FF y = -(g_F + H_FB x_B) by Cholesky. False when a pivot is <= 1e-12.
bool solve_free(const QpMatrix& h, const QpVector& g, const QpVector& x, const BoundStates& state,
                QpVector& y) {
  const Eigen::Index n = h.rows();
  std::array<Eigen::Index, kMaxQpJoints> free{};
  Eigen::Index m = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (state[static_cast<std::size_t>(i)] == Bound::Free) free[static_cast<std::size_t>(m++)] = i;
  }
  auto fi = [&](Eigen::Index a) { return free[static_cast<std::size_t>(a)]; };
  QpVector r(m);
  for (Eigen::Index a = 0; a < m; ++a) {
    double sum = g[fi(a)];
    for (Eigen::Index j = 0; j < n; ++j) {
      if (state[static_cast<std::size_t>(j)] != Bound::Free) sum += h(fi(a), j) * x[j];
    }
    r[a] = sum;
  }
  QpMatrix l = QpMatrix::Zero(m, m);
  for (Eigen::Index a = 0; a < m; ++a) {
    double pivot = h(fi(a), fi(a));
    for (Eigen::Index k = 0; k < a; ++k) pivot -= l(a, k) * l(a, k);
    if (pivot <= 1e-12) return false;
    l(a, a) = std::sqrt(pivot);
    for (Eigen::Index b = a + 1; b < m; ++b) {
      double v = h(fi(b), fi(a));
      for (Eigen::Index k = 0; k < a; ++k) v -= l(b, k) * l(a, k);
      l(b, a) = v / l(a, a);
    }
  }
  QpVector z(m);
  for (Eigen::Index a = 0; a < m; ++a) {
    double v = -r[a];
    for (Eigen::Index k = 0; k < a; ++k) v -= l(a, k) * z[k];
    z[a] = v / l(a, a);
  }
  for (Eigen::Index a = m - 1; a >= 0; --a) {
    double v = z[a];
    for (Eigen::Index k = a + 1; k < m; ++k) v -= l(k, a) * z[k];
    z[a] = v / l(a, a);
  }
  y = x;
  for (Eigen::Index a = 0; a < m; ++a) y[fi(a)] = z[a];
  return true;
}

// A bound variable whose gradient points into the box should be free.
bool wants_release(Bound state, double mu) {
  return (state == Bound::AtLower && mu < -kReleaseTolerance) ||
         (state == Bound::AtUpper && mu > kReleaseTolerance);
}

// The classic primal active set: move towards the free minimiser until the
// first bound blocks, and release one variable (the worst multiplier) at a
// time. Slower than binding every violator at once, but it cannot cycle.
void refine_box_qp(const QpMatrix& h, const QpVector& g, const QpVector& lower,
                   const QpVector& upper, QpVector& x, BoundStates& state) {
  const Eigen::Index n = h.rows();
  QpVector y(n);
  for (int iteration = 0; iteration < 100; ++iteration) {
    if (!solve_free(h, g, x, state, y)) return;
    const QpVector p = y - x;
    // x already is the minimiser for this set of bounds, so only a release can lower the cost
    // further. The gradient g + Hx serves as the multiplier of a bound variable.
    if (p.cwiseAbs().maxCoeff() <= 1e-15) {
      Eigen::Index worst = -1;
      double worst_mu = 0.0;
      for (Eigen::Index i = 0; i < n; ++i) {
        const Bound s = state[static_cast<std::size_t>(i)];
        const double mu = g[i] + h.row(i).dot(x);
        if (wants_release(s, mu) && std::fabs(mu) > worst_mu) {
          worst = i;
          worst_mu = std::fabs(mu);
        }
      }
      if (worst < 0) return;
      state[static_cast<std::size_t>(worst)] = Bound::Free;
      continue;
    }
    // Largest fraction of p that stays in the box. With x = 0, p = -0.2 and a lower bound of -0.05
    // it is 0.25; a variable already on the bound it heads for gives 0 and is bound without x
    // moving.
    double alpha = 1.0;
    Eigen::Index blocking = -1;
    for (Eigen::Index i = 0; i < n; ++i) {
      if (state[static_cast<std::size_t>(i)] != Bound::Free) continue;
      if (p[i] < 0.0 && x[i] + p[i] < lower[i]) {
        const double a = (lower[i] - x[i]) / p[i];
        if (a < alpha) alpha = a, blocking = i;
      } else if (p[i] > 0.0 && x[i] + p[i] > upper[i]) {
        const double a = (upper[i] - x[i]) / p[i];
        if (a < alpha) alpha = a, blocking = i;
      }
    }
    x += alpha * p;
    if (blocking >= 0) {
      const bool at_lower = p[blocking] < 0.0;
      x[blocking] = at_lower ? lower[blocking] : upper[blocking];
      state[static_cast<std::size_t>(blocking)] = at_lower ? Bound::AtLower : Bound::AtUpper;
    }
    for (Eigen::Index i = 0; i < n; ++i) {
      if (state[static_cast<std::size_t>(i)] == Bound::Free)
        x[i] = std::clamp(x[i], lower[i], upper[i]);
    }
  }
}

}  // namespace

// Minimises x'Hx/2 + g'x between lower and upper. Each pass solves for the free variables and
// binds those that overshoot; once none does, it frees those whose gradient points inwards. With H
// = 2, g = -2 and bounds -0.5 and 0.5 the free solution is 1, so x is bound at 0.5, where the
// gradient of -1 keeps it.
QpVector solve_box_qp(const QpMatrix& h, const QpVector& g, const QpVector& lower,
                      const QpVector& upper) {
  const Eigen::Index n = h.rows();
  QpVector x(n);
  BoundStates state{};
  for (Eigen::Index i = 0; i < n; ++i) {
    // The start is zero, meaning no joint motion, moved to a bound when the box excludes it.
    x[i] = std::fmin(std::fmax(lower[i], 0.0), upper[i]);
    state[static_cast<std::size_t>(i)] = Bound::Free;
  }
  QpVector y(n);
  bool singular = false;
  for (Eigen::Index pass = 0; pass < n + 2; ++pass) {
    const bool any_free =
        std::any_of(state.begin(), state.begin() + n, [](Bound s) { return s == Bound::Free; });
    // With every variable bound there is nothing to solve, but a bound one
    // may still want to leave its bound: go straight to the release check.
    if (any_free) {
      if (!solve_free(h, g, x, state, y)) {
        singular = true;
        break;
      }
      bool newly_bound = false;
      for (Eigen::Index i = 0; i < n; ++i) {
        Bound& s = state[static_cast<std::size_t>(i)];
        if (s != Bound::Free) continue;
        if (y[i] < lower[i]) {
          x[i] = lower[i];
          s = Bound::AtLower;
          newly_bound = true;
        } else if (y[i] > upper[i]) {
          x[i] = upper[i];
          s = Bound::AtUpper;
          newly_bound = true;
        } else {
          x[i] = y[i];
        }
      }
      // The free values were solved before the new bounds were held, so solve again before judging
      // a release.
      if (newly_bound) continue;
    }
    bool released = false;
    for (Eigen::Index i = 0; i < n; ++i) {
      Bound& s = state[static_cast<std::size_t>(i)];
      if (s != Bound::Free && wants_release(s, g[i] + h.row(i).dot(x))) {
        s = Bound::Free;
        released = true;
      }
    }
    if (!released) break;
  }
  if (singular) return x;
  // Binding every violator at once can cycle or run out of passes; finish
  // from the feasible point reached whenever it is not optimal yet.
  bool optimal = true;
  for (Eigen::Index i = 0; i < n && optimal; ++i) {
    const Bound s = state[static_cast<std::size_t>(i)];
    const double mu = g[i] + h.row(i).dot(x);
    optimal = s == Bound::Free ? std::fabs(mu) <= 1e-9 : !wants_release(s, mu);
  }
  if (!optimal) refine_box_qp(h, g, lower, upper, x, state);
  return x;
}

QpIkSolver::QpIkSolver(std::unique_ptr<FingerKinematics> kinematics, JointLimits limits,
                       QpIkConfig config, double error_scale, double target_scale)
    : kinematics_(std::move(kinematics)),
      limits_(std::move(limits)),
      config_(config),
      error_scale_(error_scale),
      target_scale_(target_scale) {
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t dof = kinematics_->finger_dof(f);
    if (dof > kMaxQpJoints) {
      throw InternalError(fmt::format(
          "finger {} has {} movable joints; the IK step handles at most {}", f, dof, kMaxQpJoints));
    }
    angles_[f].assign(dof, 0.0);
    prev_angles_[f] = angles_[f];
    rest_pose_[f] = finger_rest_pose(f);
  }
  reset();
}

void QpIkSolver::reset() {
  for (std::size_t f = 0; f < 5; ++f) reset_finger(f);
}

// Joints beyond the end of the rest pose start at 0. The previous angles are set equal, so the
// smoothing term sees a finger that is not moving.
void QpIkSolver::reset_finger(std::size_t finger) {
  std::vector<double>& a = angles_[checked_finger(finger)];
  const std::vector<double>& rest = rest_pose_[finger];
  for (std::size_t j = 0; j < a.size(); ++j) a[j] = j < rest.size() ? rest[j] : 0.0;
  prev_angles_[finger] = a;
}

// The stored length is the joint count step_finger works with, so pass one value per joint. The
// span must not refer to the stored vectors themselves, which are overwritten while it is read.
void QpIkSolver::set_finger_history(std::size_t finger, std::span<const double> values) {
  angles_[checked_finger(finger)].assign(values.begin(), values.end());
  prev_angles_[finger].assign(values.begin(), values.end());
}

void QpIkSolver::set_rest_pose(std::size_t finger, std::vector<double> values) {
  rest_pose_[checked_finger(finger)] = std::move(values);
}

// Runs at most the given number of iterations from the stored angles, then moves the history on by
// one. Smoothing refers to the angles on entry, not to the previous iteration. With zero
// iterations the entry angles come back with their error.
FingerSolution QpIkSolver::step_finger(std::size_t finger, const IkTarget& target, int iterations,
                                       double v_max) {
  const std::vector<double>& entry = angles_[checked_finger(finger)];
  const Eigen::Index n = static_cast<Eigen::Index>(entry.size());
  QpVector q(n);
  QpVector q0(n);
  QpVector q_prev(n);
  for (Eigen::Index j = 0; j < n; ++j) {
    const auto ju = static_cast<std::size_t>(j);
    q[j] = entry[ju];
    q0[j] = entry[ju];
    q_prev[j] = ju < prev_angles_[finger].size() ? prev_angles_[finger][ju] : entry[ju];
  }

  Vec6 w;
  w << Vec3::Constant(config_.position_weight), Vec3::Constant(config_.orientation_weight);
  const double step_bound = v_max * config_.dt;
  const double rest_weight =
      config_.rest_pose_weight * (finger == 0 ? config_.rest_pose_weight_thumb_scale : 1.0);
  const bool use_rest = config_.rest_pose_weight > 0.0 && rest_weight > 0.0;
  const double smooth_weight = config_.temporal_smooth_weight;
  const std::vector<double>& rest = rest_pose_[finger];
  const std::vector<JointRange>* finger_limits =
      finger < limits_.size() ? &limits_[finger] : nullptr;
  const auto n_joints = static_cast<std::size_t>(n);

  FingerJacobian jac;
  Eigen::Matrix<double, 6, Eigen::Dynamic, 0, 6, 5> body(6, n);
  QpMatrix h(n, n);
  QpVector g(n);
  QpVector lower(n);
  QpVector upper(n);

  for (int it = 0; it < iterations; ++it) {
    // The pose and Jacobian are read from the chain of the last set_angles, so this must come
    // first in each iteration.
    kinematics_->set_angles(finger, std::span<const double>(q.data(), n_joints));
    const Rigid current = kinematics_->coil_pose(finger);
    const Mat3& rc = current.rotation;
    const Vec3& pc = current.translation;
    const Vec6 e =
        se3_log(rc.transpose() * target.rotation, rc.transpose() * (target.position - pc));
    if (error_scale_ * e.head<3>().squaredNorm() < 1e-8) break;
    const Mat6 m = se3_right_jacobian_inverse(target.rotation.transpose() * rc,
                                              target.rotation.transpose() * (pc - target.position));
    Rigid end;
    kinematics_->jacobian(finger, jac, end);
    const Mat3 ret = end.rotation.transpose();
    for (Eigen::Index j = 0; j < n; ++j) {
      const Vec3 v = jac.block<3, 1>(0, j);
      const Vec3 om = jac.block<3, 1>(3, j);
      body.block<3, 1>(0, j) = ret * (v - end.translation.cross(om));
      body.block<3, 1>(3, j) = ret * om;
    }
    const Vec6 r = -config_.task_gain * w.cwiseProduct(e);
    // The damping grows with the squared weighted error, so it is strong far from the target and
    // fades close to it.
    const double lambda = config_.lm_damping * r.squaredNorm();
    const Eigen::Matrix<double, 6, Eigen::Dynamic, 0, 6, 5> a = -(w.asDiagonal() * m) * body;
    h.noalias() = a.transpose() * a;
    g.noalias() = -(a.transpose() * r);
    for (Eigen::Index j = 0; j < n; ++j) {
      const auto ju = static_cast<std::size_t>(j);
      h(j, j) += lambda + config_.global_damping;
      // Rest and smoothing are quadratics in q plus the step: the diagonal gets the weight, g the
      // weight times the present offset. The fourth joint of the non-thumb fingers gets no rest
      // pull.
      if (use_rest && !(finger >= 1 && j == 3)) {
        const double rj = ju < rest.size() ? rest[ju] : 0.0;
        h(j, j) += rest_weight;
        g[j] += rest_weight * (q[j] - rj);
      }
      // Favours continuing at the previous rate: with q0 = 0.5 and q_prev = 0.4 this term is
      // lowest at 0.6.
      if (smooth_weight > 0.0) {
        h(j, j) += smooth_weight;
        g[j] += smooth_weight * (q[j] - 2.0 * q0[j] + q_prev[j]);
      }
      double lo = -std::numbers::pi;
      double hi = std::numbers::pi;
      if (finger_limits != nullptr && ju < finger_limits->size()) {
        lo = (*finger_limits)[ju].lower;
        hi = (*finger_limits)[ju].upper;
      }
      lower[j] = std::fmax((lo - q[j]) * config_.config_limit_gain, -step_bound);
      upper[j] = std::fmin((hi - q[j]) * config_.config_limit_gain, step_bound);
    }
    q += solve_box_qp(h, g, lower, upper);
  }

  // The last step was added after the chain was computed, so the pose is recomputed before the
  // error is measured.
  kinematics_->set_angles(finger, std::span<const double>(q.data(), n_joints));
  const Rigid final_pose = kinematics_->coil_pose(finger);
  FingerSolution out;
  out.angles.assign(q.data(), q.data() + n);
  out.position_error = (target.position - final_pose.translation).norm() * error_scale_;
  prev_angles_[finger] = angles_[finger];
  angles_[finger] = out.angles;
  return out;
}

FingerSolution QpIkSolver::solve_finger(std::size_t finger, const IkTarget& target) {
  const std::vector<double> saved = angles_[checked_finger(finger)];
  const std::vector<double> saved_prev = prev_angles_[finger];
  auto unsolved = [&] {
    // A NaN here would be kept as the warm start of every later frame.
    angles_[finger] = saved;
    prev_angles_[finger] = saved_prev;
    kinematics_->set_angles(finger, saved);
    return FingerSolution{saved, std::numeric_limits<double>::quiet_NaN()};
  };
  if (!finite_target(target)) return unsolved();

  FingerSolution best = step_finger(finger, target, 40, config_.v_max);
  // With s = v_max * dt, the speed bounds summed over all iterations of the three tries come to 40
  // s, 72 s and 144 s.
  const std::array<std::pair<double, int>, 2> retries{
      {{2.0 * config_.v_max, 36}, {4.0 * config_.v_max, 36}}};
  for (const auto& [speed, limit] : retries) {
    if (best.position_error <= kRetryGoodEnough) break;
    // A retry starts from the entry angles, not from the best so far, and with no previous motion
    // for the smoothing term. On a tie the earlier try is kept.
    set_finger_history(finger, saved);
    FingerSolution candidate = step_finger(finger, target, limit, speed);
    if (best.position_error > candidate.position_error) best = std::move(candidate);
  }
  if (!all_finite(best.angles)) return unsolved();
  // Stores the result as both current and previous angles, so the next call's smoothing starts
  // without motion.
  set_finger_history(finger, best.angles);
  // A retry may have left the chain at a worse candidate.
  kinematics_->set_angles(finger, best.angles);
  return best;
}

}  // namespace kivo::telvar::algo
