/*
 * Turns a recording of held hand poses into the observations that the calibration fits.
 * transform_poses first reports on quaternion length, then walks the table from required_poses in
 * order, stopping at the first pose that is missing, empty or has a frame with the wrong finger
 * count. For each accepted pose, average_observation reduces the frames to one position and
 * rotation per finger. Left-hand data is mirrored last, once all the poses have been averaged.
 * Recorded values are metres and x, y, z, w quaternions; results are millimetres and rotation
 * matrices.
 */
#include "telvar/api/calibration_poses.hpp"

#include <cmath>
#include <numbers>
#include <optional>

#include <Eigen/Eigenvalues>
#include <fmt/core.h>

#include "base/num_text.hpp"
#include "telvar/stderr_line.hpp"

namespace kivo::telvar {

// The table order fixes the order of the poses transform_poses returns and which missing pose is
// reported first. The labels are compared as text further on, so a changed label needs the same
// change in those comparisons.
const std::array<RequiredPose, 6>& required_poses() {
  static constexpr std::array<RequiredPose, 6> kPoses{{
      {"flat_open", "palmFlat"},
      {"pinch_index", "pinchLoop_index"},
      {"pinch_middle", "pinchLoop_middle"},
      {"pinch_ring", "pinchLoop_ring"},
      {"pinch_pinky", "pinchLoop_pinky"},
      {"four_finger_bend_90", "tableTop"},
  }};
  return kPoses;
}

namespace api {

namespace {

using algo::Vec3;
using Vec4 = Eigen::Vector4d;

// Reorders the stored x, y, z, w into w, x, y, z, the layout rotation_of reads. Mixing the two
// orders would still give a valid rotation, but a wrong one.
Vec4 wxyz(const FingerPose& pose) {
  return {pose.orientation[3], pose.orientation[0], pose.orientation[1], pose.orientation[2]};
}

// Counts and reports quaternions whose norm is off 1 by more than 1e-4.
void check_quaternions(const PoseRecording& poses) {
  std::size_t total = 0;
  std::size_t violations = 0;
  double max_dev = 0.0;
  struct First {
    std::string_view key;
    std::size_t frame;
    std::size_t finger;
    double norm;
  };
  // The key is a view into the map's own key, which stays valid because the recording outlives
  // this function.
  std::optional<First> first;
  for (const auto& [key, frames] : poses) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      for (std::size_t f = 0; f < frames[i].poses.size(); ++f) {
        const double norm = wxyz(frames[i].poses[f]).norm();
        const double dev = std::fabs(norm - 1.0);
        ++total;
        if (dev > 1e-4) {
          ++violations;
          if (!first) first = First{key, i, f, norm};
        }
        if (dev > max_dev) max_dev = dev;
      }
    }
  }
  // With no quaternions there is no ratio to compute, so neither line is written.
  if (total == 0) return;
  if (violations > 0) {
    const double pct = static_cast<double>(violations) * 100.0 / static_cast<double>(total);
    write_stderr_line(fmt::format(
        "[WARN] transform_poses: non-unit quaternions detected: {}/{} ({}%), max |norm - 1| = "
        "{}, first at pose='{}' frame={} finger={} norm={}",
        violations, total, base::num::fixed(pct, 2), base::num::exp_fixed(max_dev, 2), first->key,
        first->frame, first->finger, base::num::fixed(first->norm, 6)));
  } else {
    write_stderr_line(
        fmt::format("[INFO] transform_poses: all {} quaternions are unit (max |norm - 1| = {})",
                    total, base::num::exp_fixed(max_dev, 2)));
  }
}

// Takes its argument by value because it normalises it. Every entry is quadratic in q, so q and -q
// give the same matrix and the arbitrary sign of an eigenvector does not matter.
algo::Mat3 rotation_of(Vec4 q) {
  q.normalize();
  const double w = q[0];
  const double x = q[1];
  const double y = q[2];
  const double z = q[3];
  algo::Mat3 r;
  r << w * w + x * x - y * y - z * z, 2.0 * (x * y - w * z), 2.0 * (x * z + w * y),
      2.0 * (x * y + w * z), w * w - x * x + y * y - z * z, 2.0 * (y * z - w * x),
      2.0 * (x * z - w * y), 2.0 * (y * z + w * x), w * w - x * x - y * y + z * z;
  return r;
}

}  // namespace

// Needs at least one frame, since it divides by the frame count; transform_poses rejects empty
// poses before calling. A frame without this finger makes at() throw.
algo::FingerObservation average_observation(const std::vector<EmfPoseFrame>& frames,
                                            std::size_t finger) {
  Vec3 position = Vec3::Zero();
  Eigen::Matrix4d moment = Eigen::Matrix4d::Zero();
  for (const EmfPoseFrame& frame : frames) {
    const FingerPose& p = frame.poses.at(finger);
    position += Vec3(p.position[0], p.position[1], p.position[2]) * 1000.0;
    const Vec4 q = wxyz(p);
    // The outer product is the same for q and -q, so frames that record one rotation with opposite
    // signs reinforce each other. A plain sum of q and -q would cancel to zero.
    moment += q * q.transpose();
  }
  const double n = static_cast<double>(frames.size());
  Vec4 q;
  // A single frame needs no eigenvector: its own quaternion is the mean, and rotation_of brings it
  // to unit length.
  if (frames.size() == 1) {
    q = wxyz(frames.front().poses.at(finger));
  } else {
    moment /= n;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(moment);
    // Eigenvalues come in increasing order; the last is the largest.
    q = solver.eigenvectors().col(3);
  }
  return {position / n, rotation_of(q)};
}

std::expected<std::vector<algo::cost::CalibPose>, CalibrateError> transform_poses(
    const PoseRecording& poses, bool is_left) {
  check_quaternions(poses);
  std::vector<algo::cost::CalibPose> out;
  for (const RequiredPose& required : required_poses()) {
    const std::string key(required.key);
    const auto it = poses.find(key);
    if (it == poses.end()) return std::unexpected(CalibrateError::missing_pose(key));
    const std::vector<EmfPoseFrame>& frames = it->second;
    if (frames.empty()) return std::unexpected(CalibrateError::no_frames(key));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Each frame is checked before averaging starts, and extra fingers are refused as well as
      // missing ones.
      if (frames[i].poses.size() != algo::kFingerCount) {
        return std::unexpected(
            CalibrateError::finger_count(key, i, algo::kFingerCount, frames[i].poses.size()));
      }
    }
    algo::cost::CalibPose pose;
    pose.name = required.label;
    for (std::size_t k = 0; k < algo::kFingerCount; ++k) {
      pose.observations.push_back(average_observation(frames, k));
    }
    if (pose.name == "palmFlat") {
      pose.theta_ref = std::vector<double>(algo::kThetaValues, 0.0);
    } else {
      // Only the presence of the start angles is read; the values record
      // the pose the user was asked to hold.
      const double mcp = pose.name == "tableTop" ? std::numbers::pi / 2.0 : 0.26;
      const double pip = pose.name == "tableTop" ? 0.0 : 0.35;
      const double dip = pose.name == "tableTop" ? 0.0 : 0.17;
      std::vector<double> init{0.0, 0.26, 0.0, 0.35, 0.17};
      // Adds four groups to the five leading values, 5 + 4 * 4 = 21 angles. For tableTop each
      // group is {pi/2, 0, 0, 0}.
      for (int k = 0; k < 4; ++k) init.insert(init.end(), {mcp, 0.0, pip, dip});
      pose.theta_init = std::move(init);
    }
    out.push_back(std::move(pose));
  }
  if (is_left) {
    for (algo::cost::CalibPose& pose : out) {
      pose.observations = algo::mirror_observations_y(pose.observations);
    }
  }
  return out;
}

}  // namespace api

}  // namespace kivo::telvar
