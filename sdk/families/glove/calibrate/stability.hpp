#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <limits>
#include <vector>

#include "core/schema/records.hpp"

namespace kivo::sdk::families::glove::calibrate {

/// Stillness over the last `window` frames: the largest population variance
/// of any sensor coordinate.
struct StabilityDetector {
  /// `last_variance` while nothing is evaluated.
  static constexpr double kUnevaluated = std::numeric_limits<double>::max();

  StabilityDetector(std::size_t window_frames, double variance_threshold)
      : window(window_frames), threshold(variance_threshold) {}

  /// Forgets every frame.
  void clear() {
    frames.clear();
    last_variance = kUnevaluated;
  }
  bool evaluated() const { return last_variance != kUnevaluated; }

  std::size_t window;
  double threshold;
  std::deque<std::vector<std::array<double, 3>>> frames;
  double last_variance = kUnevaluated;
};

/// Movement before a pose: 10 frames, 2e-5.
StabilityDetector movement_detector();
/// Stillness of a pose: 20 frames, 2e-4.
StabilityDetector stability_detector();

/// Adds the frame's positions and answers whether the window is full, of
/// one size, and its variance at most the threshold. A size change in the
/// window logs "[stability] Inconsistent frame sizes in window: ...".
bool stability_check(StabilityDetector& detector, const core::schema::EmfPoseArray& frame);

/// `last_variance` as the f32 reported: +inf while unevaluated.
float reported_variance(double variance);

}  // namespace kivo::sdk::families::glove::calibrate
