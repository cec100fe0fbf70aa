#pragma once

#include <memory>
#include <string_view>

#include "sdk/hub/handler.hpp"

/// The glove's `hand_skeleton` and `tip_poses` resources: each joint-angle
/// record wakes them, and they publish the newest forward kinematics of the
/// device's FK share (never the same snapshot twice).
namespace kivo::sdk::devices::glove::handlers {

namespace hand_skeleton {
inline constexpr std::string_view kTarget =
    "kivo_sdk::devices::kivo_glove::handlers::hand_skeleton";
/// The factory of the `hand_skeleton` row.
SdkResult<hub::HubReceiver> spawn(hub::HubReceiver upstream, std::shared_ptr<SdkParamStore> store,
                                  hub::DependencyValues values, base::Runtime& runtime);
}  // namespace hand_skeleton

namespace tip_poses {
inline constexpr std::string_view kTarget = "kivo_sdk::devices::kivo_glove::handlers::tip_poses";
/// The factory of the `tip_poses` row.
SdkResult<hub::HubReceiver> spawn(hub::HubReceiver upstream, std::shared_ptr<SdkParamStore> store,
                                  hub::DependencyValues values, base::Runtime& runtime);
}  // namespace tip_poses

}  // namespace kivo::sdk::devices::glove::handlers
