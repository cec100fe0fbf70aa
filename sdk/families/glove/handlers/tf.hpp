#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "core/schema/records.hpp"
#include "sdk/hub/handler.hpp"

/// The glove's global `tf` resource: for each fused palm IMU sample, the
/// transform from the body frame "waist" to the glove's wrist frame, placed
/// by a configurable offset and turned by the palm's orientation.
namespace kivo::sdk::families::glove::handlers::tf {

inline constexpr std::string_view kTarget = "kivo_sdk::devices::kivo_glove::handlers::tf";

/// The factory of the `tf` row; never fails.
SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values);

/// The transform of one fused sample of a glove of side `right`, with the
/// offset parameters as `store` holds them now.
core::schema::FrameTransforms transform(const core::schema::ImuData& sample, bool right,
                                        std::string_view child_frame, const SdkParamStore& store);

}  // namespace kivo::sdk::families::glove::handlers::tf
