#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/schema/records.hpp"

/// Test support: `emf_raw_data` frames an ideal magnetic dipole would give
/// for chosen receiver poses, with the calibration that reads them back.
namespace kivo::sdk::families::glove::testing {

/// Makes EMF frames for receiver poses. Each channel's coupling matrix is
/// that of an ideal dipole, R^T (3 r r^T - I) scaled so that its Frobenius
/// norm is (1000 |p|)^-3, as the solver reads distance; the calibration's
/// coefficients and phases and the transmitter feedback are folded in, so
/// with the defaults (coefficients 1, phases 0, feedback amplitudes 1) the
/// amplitudes are the matrix's magnitudes and the phases 0 or pi.
class EmfDipoleGenerator {
 public:
  explicit EmfDipoleGenerator(std::size_t channels = 5);

  /// Per channel: `channel_id` = index, coefficients and phases to use.
  std::vector<core::schema::EmfChannelCalibration> channels;
  std::array<float, 3> feedback_amplitude{1.0F, 1.0F, 1.0F};
  std::array<float, 3> feedback_phase{0.0F, 0.0F, 0.0F};
  /// Leave the six feedback values out of the frames.
  bool omit_feedback = false;

  core::schema::EmfCalibrationData calibration() const;
  /// The calibration as the glove's `emf_calib_data` returns it (postcard).
  std::vector<std::uint8_t> calibration_bytes() const;

  /// A frame for receiver poses in the transmitter's own axes (the solver's
  /// frame), one per channel.
  core::schema::EmfRawData frame(std::span<const core::schema::Pose> solver_poses,
                                 std::uint32_t seq = 0, std::uint64_t timestamp_us = 0) const;

  /// A frame for poses as the glove publishes them (`emf_poses` of a side):
  /// the right-hand mirror and the axis convention undone first.
  core::schema::EmfRawData published_frame(std::span<const core::schema::Pose> published,
                                           bool right, std::uint32_t seq = 0,
                                           std::uint64_t timestamp_us = 0) const;

  /// A published pose back in the solver's frame.
  static core::schema::Pose unpublish(const core::schema::Pose& published, bool right);
};

/// The postcard bytes of a frame.
std::vector<std::uint8_t> encode_frame(const core::schema::EmfRawData& frame);

}  // namespace kivo::sdk::families::glove::testing
