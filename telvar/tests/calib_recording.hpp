#pragma once

#include <cstdint>
#include <vector>

#include "telvar/algo/hand_model.hpp"
#include "telvar/api/calibration_poses.hpp"

/// Synthetic calibration recordings from a known hand, for tests and
/// benchmarks.
namespace kivo::telvar::fixture {

/// The hand the recordings come from: the second built-in document with
/// every bone 5 % longer (proportions kept), the coil offsets and the
/// transmitter moved a few millimetres (and degrees), all within the
/// calibration's bounds.
algo::HandModel calibration_truth();

/// The 21 angles of each required pose (in `required_poses` order) that fit
/// that pose's terms on `truth`: palmFlat solved near zero for flat tips,
/// the four fingers at the edge of their flexion range for tableTop, and for
/// each pinch the target finger curled and the thumb solved onto its tip.
std::vector<std::vector<double>> calibration_angles(const algo::HandModel& truth);

/// `frames` frames per pose of the coil poses `finger_fk` gives, with
/// Gaussian position noise of `noise_mm` and rotation noise of a tenth of a
/// degree, from a fixed seed.
PoseRecording record(const algo::HandModel& truth, const std::vector<std::vector<double>>& angles,
                     int frames, double noise_mm, std::uint32_t seed);

/// The same recording as a left hand would give it (mirrored through XZ).
PoseRecording mirrored(const PoseRecording& recording);

/// Distance from the thumb tip to finger `target`'s tip (hand frame, mm).
double pinch_gap(const algo::HandModel& model, const std::vector<double>& theta,
                 std::size_t target);

}  // namespace kivo::telvar::fixture
