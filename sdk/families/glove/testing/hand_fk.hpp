#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/schema/records.hpp"
#include "telvar/algo/kinematic_tree.hpp"

/// Test support: forward kinematics of a hand URDF at chosen joint angles,
/// by joint name, for frames a glove would send and the poses the pipeline
/// must publish.
namespace kivo::sdk::families::glove::testing {

/// Test support: a hand model placed at chosen angles and asked for its
/// poses. Owns its model; one thread at a time.
class HandFk {
 public:
  /// A wrist-base hand URDF; a text that does not build fails the test.
  explicit HandFk(std::string_view urdf_text);

  /// Places the five fingers at the 21 angles (thumb 5, then 4 per finger),
  /// unclamped.
  void set_theta(const std::array<double, 21>& theta);
  /// Places one finger at its five `angles` (four used by the fingers).
  void set_finger(std::size_t finger, const std::array<double, 5>& angles);

  /// The pose of a joint's child frame in the wrist frame.
  core::schema::Pose wrist_pose(std::string_view joint);
  /// The five receiver coils in the transmitter frame, as `emf_poses`
  /// reports them, confidence 1.
  core::schema::EmfPoseArray coil_frame(std::uint32_t seq = 0, std::uint64_t timestamp_us = 0);
  /// The 21 skeleton landmarks and the five fingertips, by joint name.
  std::array<core::schema::Pose, 21> skeleton();
  std::array<core::schema::Pose, 5> tips();

 private:
  telvar::algo::Rigid world(std::string_view joint);
  telvar::algo::KinematicTree tree_;
};

}  // namespace kivo::sdk::families::glove::testing
