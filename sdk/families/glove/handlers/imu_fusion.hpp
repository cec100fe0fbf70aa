#pragma once

#include <memory>
#include <string_view>

#include "sdk/hub/handler.hpp"

/// The glove's `imu_data/<part>` resources: each part's raw IMU stream with
/// its orientation filled in by a filter of its own.
namespace kivo::sdk::families::glove::handlers::imu_fusion {

inline constexpr std::string_view kTarget = "kivo_sdk::devices::kivo_glove::handlers::imu_fusion";

/// The six parts, in the glove's table order.
inline constexpr std::string_view kParts[] = {"palm", "thumb", "index", "middle", "ring", "pinky"};

/// The factory of every `imu_data/<part>` row: a new filter per
/// subscription. Never fails.
SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values);

}  // namespace kivo::sdk::families::glove::handlers::imu_fusion
