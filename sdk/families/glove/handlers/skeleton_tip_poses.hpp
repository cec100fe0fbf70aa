#pragma once

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "core/schema/records.hpp"
#include "sdk/hub/handler.hpp"

/// The glove's `hand_skeleton` and `tip_poses` resources: each value of
/// `hand_joint_angles` carries its solve's forward kinematics, which they
/// publish as a skeleton and as fingertip poses.
namespace kivo::sdk::families::glove::handlers {

/// The skeleton record of one solve: every joint with its pose; confidence
/// the mean of the fingers' for the wrist (joint 0), the finger's own for
/// joints 1 to 20 (four per finger), 0 beyond.
core::schema::HandSkeleton skeleton_record(std::span<const core::schema::SkeletonJoint> joints,
                                           const std::array<double, 5>& finger_confidence,
                                           core::schema::FrameHeader header);

/// The fingertip record of one solve: each tip, thumb to pinky, with its
/// finger's confidence.
core::schema::FingertipPoses tip_poses_record(const std::array<core::schema::Pose, 5>& tips,
                                              const std::array<double, 5>& finger_confidence,
                                              core::schema::FrameHeader header);

namespace hand_skeleton {
inline constexpr std::string_view kTarget =
    "kivo_sdk::devices::kivo_glove::handlers::hand_skeleton";
/// The factory of the `hand_skeleton` row.
SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values);
}  // namespace hand_skeleton

namespace tip_poses {
inline constexpr std::string_view kTarget = "kivo_sdk::devices::kivo_glove::handlers::tip_poses";
/// The factory of the `tip_poses` row.
SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values);
}  // namespace tip_poses

}  // namespace kivo::sdk::families::glove::handlers
