#pragma once

#include <memory>
#include <string_view>

#include "core/schema/records.hpp"
#include "sdk/hub/handler.hpp"

/// The glove's `hand_joint_angles` resource: the 21 joint angles of each
/// `emf_poses` frame, by inverse kinematics on the hand model of the side.
/// Its values (`JointAnglesValue`) carry the solve's forward kinematics to
/// the skeleton and fingertip handlers and its angles to the residual
/// handler; subscribers see the angles.
namespace kivo::sdk::families::glove::handlers::hand_joint_angles {

inline constexpr std::string_view kTarget =
    "kivo_sdk::devices::kivo_glove::handlers::hand_joint_angles";

/// The factory of the `hand_joint_angles` row; fails with the hand solver's
/// errors.
SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values);

}  // namespace kivo::sdk::families::glove::handlers::hand_joint_angles
