#pragma once

#include <memory>
#include <string_view>

#include "sdk/hub/handler.hpp"

/// The glove's `tactile_point_cloud` resource: for each hand skeleton, the
/// taxels placed on the side's hand mesh skinned to it, with the pressures
/// of the cached zones record nearest in time before it.
namespace kivo::sdk::families::glove::handlers::tactile_point_cloud {

inline constexpr std::string_view kTarget =
    "kivo_sdk::devices::kivo_glove::handlers::tactile_point_cloud";

/// The factory of the `tactile_point_cloud` row.
SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values);

}  // namespace kivo::sdk::families::glove::handlers::tactile_point_cloud
