#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>

#include "retargeting/config.hpp"
#include "retargeting/error.hpp"

/// One side's retargeting behind a front that shows none of the solver's
/// types: keypoints in, filtered joint angles out. One thread at a time.
namespace kivo::retargeting {

class TopoOptimizer;

/// x, y, z of each of the 21 keypoints, in keypoint order.
inline constexpr std::size_t kKeypointValues = 63;
/// Joint angles per frame, in the robot's joint order.
inline constexpr std::size_t kRetargetJoints = 20;

/// Keypoints of one hand side to a robot's joint angles, frame by frame,
/// with the filter state of the frames before. Owns its optimizer; one
/// thread at a time.
class Retargeter {
 public:
  /// The built-in configuration and robot description of a hand profile.
  [[nodiscard]] static std::expected<Retargeter, RetargetError> build_builtin(HandModel model,
                                                                             HandSide side);

  Retargeter(Retargeter&&) noexcept;
  Retargeter& operator=(Retargeter&&) noexcept;
  ~Retargeter();

  /// One frame to filtered joint angles (`TopoOptimizer::step`).
  [[nodiscard]] std::expected<std::array<float, kRetargetJoints>, RetargetError> step(
      std::span<const float, kKeypointValues> keypoints);
  /// Forgets the warm start and the filter state.
  void reset();

 private:
  explicit Retargeter(std::unique_ptr<TopoOptimizer> optimizer);
  std::unique_ptr<TopoOptimizer> optimizer_;
};

}  // namespace kivo::retargeting
