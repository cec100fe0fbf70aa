#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "telvar/algo/finger_kinematics.hpp"
#include "telvar/algo/hand_model.hpp"

namespace kivo::telvar::algo {

/// The parametric model as the IK step's finger kinematics (mm, rad), so the
/// calibration can solve start angles on the model itself, without a URDF.
class ModelFingerKinematics final : public FingerKinematics {
 public:
  explicit ModelFingerKinematics(HandModel model) : model_(std::move(model)) {}

  std::size_t finger_dof(std::size_t finger) const override;
  /// Overwrites the first min(angles, dof) joint angles and recomputes the
  /// finger's chain with `finger_fk`.
  void set_angles(std::size_t finger, std::span<const double> angles) override;
  /// The coil frame of the last computed chain; throws `InternalError` before
  /// the first `set_angles` of that finger.
  Rigid coil_pose(std::size_t finger) const override;
  /// Columns (a_j x (p_coil - o_j), a_j); throws `InternalError` before the
  /// first `set_angles` of that finger.
  void jacobian(std::size_t finger, FingerJacobian& out, Rigid& end) const override;

  const HandModel& model() const { return model_; }

 private:
  HandModel model_;
  std::array<std::vector<double>, 5> angles_{std::vector<double>(5, 0.0),
                                             std::vector<double>(4, 0.0),
                                             std::vector<double>(4, 0.0),
                                             std::vector<double>(4, 0.0),
                                             std::vector<double>(4, 0.0)};
  std::array<std::optional<FingerChain>, 5> chains_;
};

}  // namespace kivo::telvar::algo
