#pragma once

#include <memory>
#include <string_view>

#include "sdk/hub/handler.hpp"

/// The glove's `tactile_residual` resource: per taxel, the tactile reading
/// less the no-contact baseline the contact model predicts from the newest
/// joint angles, and alongside it the contact scores the binary handler
/// reads (`shared::latest_tactile_scores`).
namespace kivo::sdk::devices::glove::handlers::tactile_residual {

inline constexpr std::string_view kTarget =
    "kivo_sdk::devices::kivo_glove::handlers::tactile_residual";

/// Joint angles older than this (µs) than the frame are stale.
inline constexpr std::uint64_t kStaleUs = 150000;

/// The factory of the `tactile_residual` row: loads the contact model of the
/// store's current user (an unusable one is reported here and published
/// nothing for until a reload fixes it).
SdkResult<hub::HubReceiver> spawn(hub::HubReceiver upstream, std::shared_ptr<SdkParamStore> store,
                                  hub::DependencyValues values, base::Runtime& runtime);

}  // namespace kivo::sdk::devices::glove::handlers::tactile_residual
