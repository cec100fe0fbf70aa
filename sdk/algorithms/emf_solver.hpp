#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "core/schema/records.hpp"

/// EMF finger tracking: one receiver pose per calibrated channel from the
/// amplitude and phase matrices of a frame. Single precision throughout.
namespace kivo::sdk::algorithms::emf_solver {

/// Log target of the solver's messages.
inline constexpr std::string_view kTarget = "kivo_sdk::algorithms::emf_solver";

/// Values per channel block: a 3 x 3 amplitude and a 3 x 3 phase matrix.
inline constexpr std::size_t kChannelValues = 18;
/// Transmitter feedback after the channel blocks: three amplitudes, three phases.
inline constexpr std::size_t kFeedbackValues = 6;

/// One channel's pose in the transmitter's own axes (metres).
struct ChannelSolution {
  Eigen::Vector3f position = Eigen::Vector3f::Zero();
  /// x, y, z, w.
  Eigen::Vector4f orientation{0.0F, 0.0F, 0.0F, 1.0F};
  float confidence = 0.0F;
};

/// The transmitter's feedback of one frame.
struct Feedback {
  std::array<float, 3> amplitude{};
  std::array<float, 3> phase{};
};

/// Solves channel `m` from its 18 values; `sgm` is its coefficient matrix.
/// A near-zero corrected amplitude gives the zero pose, confidence 0, with a
/// warning.
ChannelSolution solve_channel(std::size_t m, std::span<const float, kChannelValues> block,
                              const Eigen::Matrix3f& sgm, const std::array<float, 9>& fixed_phase,
                              const Feedback& feedback);

/// The solver of one glove stream: its calibration, the per-channel
/// coefficient matrices and the previous pose of each channel, which keep
/// signs continuous from frame to frame. One owner at a time.
class EmfSolver {
 public:
  /// Warns about a calibration without channels or a near-zero channel; both are kept.
  explicit EmfSolver(core::schema::EmfCalibrationData calibration);

  /// One pose per channel in channel order, in the transmitter's own axes.
  /// Channels the frame lacks get `Pose::identity` with confidence 0 and keep
  /// their previous values. Never reads past `data`.
  std::vector<core::schema::EmfPose> solve(std::span<const float> data);

  /// Negates channel `m`'s previous position, when it has one (the first-frame
  /// flip turned that channel round).
  void negate_previous_position(std::size_t m);

 private:
  std::vector<core::schema::EmfChannelCalibration> channels_;
  std::vector<Eigen::Matrix3f> sgm_;
  std::vector<std::optional<Eigen::Vector3f>> previous_position_;
  std::vector<std::optional<Eigen::Vector4f>> previous_orientation_;
};

}  // namespace kivo::sdk::algorithms::emf_solver
