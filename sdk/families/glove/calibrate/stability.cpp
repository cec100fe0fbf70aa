/*
 * Judges whether the sensors are still by comparing the largest variance of a single coordinate
 * over recent frames with a threshold. The detector passed to stability_check carries the frame
 * window and the last result between calls, so the answer depends on the frames fed before, and
 * clear starts it afresh.
 */
#include "sdk/families/glove/calibrate/stability.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"

namespace kivo::sdk::families::glove::calibrate {

namespace {
constexpr std::string_view kTarget = "kivo_sdk::execute::executors::calibrate::stability";
}  // namespace

// The thresholds are variances: 2e-5 is a standard deviation of about 0.0045 and 2e-4 one of about
// 0.014, in position units.
StabilityDetector movement_detector() { return StabilityDetector(10, 2e-5); }
StabilityDetector stability_detector() { return StabilityDetector(20, 2e-4); }

bool stability_check(StabilityDetector& d, const core::schema::EmfPoseArray& frame) {
  std::vector<std::array<double, 3>> points;
  points.reserve(frame.poses.size());
  for (const auto& p : frame.poses) {
    const auto& v = p.pose.position;
    points.push_back({v[0], v[1], v[2]});
  }
  d.frames.push_back(std::move(points));
  while (d.frames.size() > d.window) d.frames.pop_front();
  if (d.frames.size() < d.window) {
    d.last_variance = StabilityDetector::kUnevaluated;
    return false;
  }
  // Points are matched by index across frames, so a frame of another size blocks evaluation until
  // it has left the window.
  const std::size_t n = d.frames.front().size();
  const bool same = std::ranges::all_of(d.frames, [n](const auto& f) { return f.size() == n; });
  if (n == 0 || !same) {
    d.last_variance = StabilityDetector::kUnevaluated;
    if (!same) {
      std::vector<std::size_t> counts;
      for (const auto& f : d.frames) counts.push_back(f.size());
      KIVO_WARN(kTarget, "[stability] Inconsistent frame sizes in window: expected {} points, got {}",
                n, counts);
    }
    return false;
  }
  const double count = static_cast<double>(d.frames.size());
  double largest = 0.0;  // also when every coordinate is NaN
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      double sum = 0.0;
      for (const auto& f : d.frames) sum += f[i][axis];
      const double mean = sum / count;
      double squares = 0.0;
      for (const auto& f : d.frames) {
        const double dev = f[i][axis] - mean;
        squares += dev * dev;
      }
      // Ten frames alternating between 0.1 and 0.3 have mean 0.2 and variance 0.01, far above
      // 2e-5.
      const double variance = squares / count;
      if (!std::isnan(variance)) largest = std::max(largest, variance);
    }
  }
  // Stored even when above the threshold, so the caller can report how far off the frame window
  // was.
  d.last_variance = largest;
  return largest <= d.threshold;
}

float reported_variance(double variance) {
  // A plain cast of a double beyond the float range is undefined.
  if (variance > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(variance);
}

}  // namespace kivo::sdk::families::glove::calibrate
