#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "sdk/hub/handler.hpp"

/// The glove's global `tf_static` resource: where the EMF transmitter and
/// the palm IMU sit in the wrist frame, published on a timer. The transmitter
/// comes from the side's hand model and follows it when its source changes.
namespace kivo::sdk::families::glove::handlers::tf_static {

inline constexpr std::string_view kTarget = "kivo_sdk::devices::kivo_glove::handlers::tf_static";

/// The factory of the `tf_static` row: once started, a record at once, then
/// one a second, driven by its own timer (the row has no stream input).
/// Fails with the Internal error "Failed to parse URDF string: {}" when the
/// hand model does not parse.
SdkResult<std::unique_ptr<hub::Handler>> spawn(std::shared_ptr<SdkParamStore> store,
                                               hub::DependencyValues values);

/// `spawn` with another period between records (tests).
SdkResult<std::unique_ptr<hub::Handler>> spawn_every(std::chrono::steady_clock::duration period,
                                                     std::shared_ptr<SdkParamStore> store,
                                                     hub::DependencyValues values);

}  // namespace kivo::sdk::families::glove::handlers::tf_static
