#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/schema/records.hpp"
#include "sdk/handedness.hpp"

/// The calibration poses, their constraints and the geometry they measure.
/// Finger indices: 0 thumb, 1 index, 2 middle, 3 ring, 4 pinky; distances in
/// metres, angles in degrees; ranges are closed and written for a left hand.
namespace kivo::sdk::families::glove::calibrate {

/// A closed interval [min, max].
struct Range {
  float min = 0.0F;
  float max = 0.0F;
};

struct FingertipDistance {
  std::size_t a = 0;
  std::size_t b = 0;
  float max = 0.0F;
};
struct OrientationRpy {
  std::span<const std::size_t> fingers;
  std::optional<Range> roll;
  std::optional<Range> pitch;
  std::optional<Range> yaw;
};
struct RelativeOrientationRpy {
  std::size_t a = 0;
  std::size_t b = 0;
  std::optional<Range> roll;
  std::optional<Range> pitch;
  std::optional<Range> yaw;
};
struct FingerAxisAngle {
  std::size_t a = 0;
  std::size_t b = 0;
  float min = 0.0F;
  float max = 0.0F;
};
struct PositionRange {
  std::size_t finger = 0;
  std::size_t axis = 0;  ///< 0 x, 1 y, 2 z
  float min = 0.0F;
  float max = 0.0F;
};
using PoseConstraint = std::variant<FingertipDistance, OrientationRpy, RelativeOrientationRpy,
                                    FingerAxisAngle, PositionRange>;

struct CalibrationPose {
  std::string_view name;
  std::string_view description;
  std::span<const PoseConstraint> constraints;
};

/// CALIBRATION_POSES: the eight poses in table order.
std::span<const CalibrationPose> calibration_poses();

/// The rows named in `required` (byte for byte), in table order, each once.
std::vector<const CalibrationPose*> select_poses(std::span<const std::string_view> required);

/// "thumb", "index", "middle", "ring", "pinky", else "unknown".
std::string_view finger_name(std::size_t index);

// --- Geometry ---------------------------------------------------------------------

/// Roll, pitch, yaw in degrees (R = Rz(yaw) Ry(pitch) Rx(roll)).
struct Rpy {
  float roll = 0.0F;
  float pitch = 0.0F;
  float yaw = 0.0F;
};

/// A frame whose every position is finite and every quaternion finite and
/// not zero. Frames of a failing sensor are not: nothing about them may
/// count as a good pose.
bool frame_is_sound(const core::schema::EmfPoseArray& frame);

float fingertip_distance(const core::schema::EmfPoseArray& frame, std::size_t a, std::size_t b);
Rpy orientation_rpy(const core::schema::EmfPoseArray& frame, std::size_t finger);
/// Of conj(q_a) q_b.
Rpy relative_rpy(const core::schema::EmfPoseArray& frame, std::size_t a, std::size_t b);
/// Angle between the two fingers' rotated Z axes.
float finger_axis_angle(const core::schema::EmfPoseArray& frame, std::size_t a, std::size_t b);

/// A roll or yaw range as it applies to `side`: [-max, -min] for a right hand.
std::optional<Range> mirrored(std::optional<Range> range, Handedness side);

/// Whether the frame satisfies every constraint, stopping at the first that
/// fails (logged at debug level). A bad finger index or axis fails.
bool constraints_hold(std::span<const PoseConstraint> constraints,
                      const core::schema::EmfPoseArray& frame, Handedness side);

}  // namespace kivo::sdk::families::glove::calibrate
