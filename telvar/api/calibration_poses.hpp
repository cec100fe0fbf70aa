#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "telvar/algo/cost/cost_terms.hpp"
#include "telvar/api/calibrate_error.hpp"
#include "telvar/api/solve_ik.hpp"

namespace kivo::telvar {

/// Header of a recorded frame.
struct FrameHeader {
  std::uint32_t seq = 0;
  std::uint64_t timestamp_us = 0;
  std::string frame_id;
};

/// One recorded frame of coil poses, with the fields of the glove's
/// `EmfPoseArray` record: one pose per finger, thumb first (metres, unit
/// quaternion x, y, z, w). The caller converts its records into these.
struct EmfPoseFrame {
  FrameHeader header;
  std::vector<api::FingerPose> poses;
};

/// Pose key -> the frames recorded while the user held that pose.
using PoseRecording = std::map<std::string, std::vector<EmfPoseFrame>>;

/// A pose the calibration needs: the key the caller records it under and
/// the label the calibration works with.
struct RequiredPose {
  std::string_view key;
  std::string_view label;
};

/// The six poses, in calibration order: flat_open (palmFlat), pinch_index,
/// pinch_middle, pinch_ring, pinch_pinky (pinchLoop_*), four_finger_bend_90
/// (tableTop).
const std::array<RequiredPose, 6>& required_poses();

namespace api {

/// The six `CalibPose` records of a recording: every finger's coil pose
/// averaged over the pose's frames (mm, rotation matrix), mirrored into a
/// right hand when `is_left`. Writes one "[INFO]" or "[WARN]" line about the
/// unit length of all recorded quaternions first. Errors: `MissingPose`,
/// `NoFrames`, `FingerCount`, for the first required pose in order.
[[nodiscard]] std::expected<std::vector<algo::cost::CalibPose>, CalibrateError> transform_poses(
    const PoseRecording& poses, bool is_left);

/// The mean coil pose of finger `finger` over `frames` (each holding five
/// poses): mean position in mm, rotation of the principal eigenvector of the
/// quaternions' second-moment matrix.
algo::FingerObservation average_observation(const std::vector<EmfPoseFrame>& frames,
                                            std::size_t finger);

}  // namespace api

}  // namespace kivo::telvar
