#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "telvar/algo/finger_kinematics.hpp"
#include "telvar/algo/joint_limits.hpp"
#include "telvar/internal_error.hpp"

/// Per-finger inverse kinematics: a damped, weighted least-squares step on
/// the SE(3) coil error as a small box-bounded QP, with a rest-pose pull and
/// temporal smoothing.
namespace kivo::telvar::algo {

using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat6 = Eigen::Matrix<double, 6, 6>;
/// QP sizes: at most five variables, no heap.
using QpVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 5, 1>;
using QpMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 5, 5>;
inline constexpr std::size_t kMaxQpJoints = 5;

/// The tuning of the QP inverse kinematics, each weight defaulted. A plain
/// value.
struct QpIkConfig {
  /// Weight of each translational error component.
  double position_weight = 160.0;
  /// Weight of each rotational error component.
  double orientation_weight = 6.0;
  /// Fraction of the pose error one step aims to remove.
  double task_gain = 0.5;
  /// Levenberg-Marquardt factor on the squared weighted error; >= 0.
  double lm_damping = 1e-4;
  /// Constant damping on every joint; >= 0.
  double global_damping = 1e-6;
  /// Seconds per step; > 0.
  double dt = 1.0 / 120.0;
  /// Joint speed limit, rad/s; a step moves a joint at most v_max * dt. >= 0.
  double v_max = std::numbers::pi;
  /// Fraction of the remaining distance to a limit one step may use; in [0, 1].
  double config_limit_gain = 0.5;
  /// Pull towards the rest pose; >= 0.
  double rest_pose_weight = 1.0;
  /// Factor on `rest_pose_weight` for the thumb; >= 0.
  double rest_pose_weight_thumb_scale = 0.01;
  /// Pull towards the two previous solutions; >= 0.
  double temporal_smooth_weight = 20.0;

  /// The first failing check as "QpIkConfig: ..." text; NaN fails the check it meets.
  [[nodiscard]] std::expected<void, std::string> validate() const;
};

/// Rest angles in chain joint order.
std::vector<double> finger_rest_pose(std::size_t finger);

Vec3 so3_log(const Mat3& r);
/// (rho, omega) of the rigid transform (r, t).
Vec6 se3_log(const Mat3& r, const Vec3& t);
/// Rows (translation, rotation); see the IK step for its use.
Mat6 se3_right_jacobian_inverse(const Mat3& r, const Vec3& t);

/// Minimises 0.5 x'Hx + g'x within lower <= x <= upper by a primal active
/// set (n = H.rows() <= 5). A singular reduced Hessian ends with the x
/// reached so far.
QpVector solve_box_qp(const QpMatrix& h, const QpVector& g, const QpVector& lower,
                      const QpVector& upper);

/// Coil target in the kinematics' root frame.
struct IkTarget {
  Vec3 position = Vec3::Zero();
  Mat3 rotation = Mat3::Identity();
};

struct FingerSolution {
  std::vector<double> angles;
  /// Distance from target to coil after the solve, times `error_scale`;
  /// NaN when the finger was not solved (non-finite target or result).
  double position_error = 0.0;
};

/// One solver over a hand's finger kinematics; each finger keeps its own
/// history so a stream of frames warm-starts from the previous solution.
class QpIkSolver {
 public:
  /// Throws `InternalError` when a finger has more than five movable joints.
  QpIkSolver(std::unique_ptr<FingerKinematics> kinematics, JointLimits limits, QpIkConfig config,
             double error_scale = 1.0, double target_scale = 1.0);

  /// Every finger's current and previous angles become its rest pose.
  void reset();
  void reset_finger(std::size_t finger);
  /// Current angles <- values, previous angles <- a copy.
  void set_finger_history(std::size_t finger, std::span<const double> values);
  /// Replaces a finger's rest pose (missing joints rest at 0).
  void set_rest_pose(std::size_t finger, std::vector<double> values);

  /// One solve plus up to two faster retries when the first ends more than
  /// 5 mm off. A non-finite target, or a solve ending in non-finite angles,
  /// leaves the finger's history and angles as they were and reports a NaN
  /// error.
  FingerSolution solve_finger(std::size_t finger, const IkTarget& target);
  /// One solve of at most `iterations` steps with joint speed limit `v_max`.
  FingerSolution step_finger(std::size_t finger, const IkTarget& target, int iterations,
                             double v_max);

  const std::vector<double>& angles(std::size_t finger) const {
    return angles_[checked_finger(finger)];
  }
  const std::vector<double>& prev_angles(std::size_t finger) const {
    return prev_angles_[checked_finger(finger)];
  }
  const JointLimits& limits() const { return limits_; }
  const QpIkConfig& config() const { return config_; }
  double error_scale() const { return error_scale_; }
  double target_scale() const { return target_scale_; }
  FingerKinematics& kinematics() { return *kinematics_; }

 private:
  std::unique_ptr<FingerKinematics> kinematics_;
  std::array<std::vector<double>, 5> angles_;
  std::array<std::vector<double>, 5> prev_angles_;
  std::array<std::vector<double>, 5> rest_pose_;
  JointLimits limits_;
  QpIkConfig config_;
  double error_scale_;
  double target_scale_;
};

}  // namespace kivo::telvar::algo
