#pragma once

#include <memory>
#include <string_view>

#include "core/schema/records.hpp"
#include "sdk/hub/handler.hpp"

/// The glove's `hand_joint_angles` resource: the 21 joint angles of each
/// `emf_poses` frame, by inverse kinematics on the hand model of the side.
namespace kivo::sdk::devices::glove::handlers::hand_joint_angles {

inline constexpr std::string_view kTarget =
    "kivo_sdk::devices::kivo_glove::handlers::hand_joint_angles";

/// The factory of the `hand_joint_angles` row; fails with the hand solver's
/// errors.
SdkResult<hub::HubReceiver> spawn(hub::HubReceiver upstream, std::shared_ptr<SdkParamStore> store,
                                  hub::DependencyValues values, base::Runtime& runtime);

/// The newest record the handler of device `sn` published, or null: set
/// before each record is sent, removed when that handler ends by itself.
std::shared_ptr<const core::schema::HandJointAngles> latest(std::string_view sn);

}  // namespace kivo::sdk::devices::glove::handlers::hand_joint_angles
