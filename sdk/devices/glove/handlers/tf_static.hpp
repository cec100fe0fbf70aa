#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "sdk/hub/handler.hpp"

/// The glove's global `tf_static` resource: where the EMF transmitter and
/// the palm IMU sit in the wrist frame, published on a timer. The transmitter
/// comes from the side's hand model and follows it when its source changes.
namespace kivo::sdk::devices::glove::handlers::tf_static {

inline constexpr std::string_view kTarget = "kivo_sdk::devices::kivo_glove::handlers::tf_static";

/// Capacity of the handler's output channel.
inline constexpr std::size_t kChannelCapacity = 4;

/// The factory of the `tf_static` row: a record at once, then one a second.
/// Its input carries nothing and is dropped. Fails with the Internal error
/// "Failed to parse URDF string: {}" when the hand model does not parse.
SdkResult<hub::HubReceiver> spawn(hub::HubReceiver upstream, std::shared_ptr<SdkParamStore> store,
                                  hub::DependencyValues values, base::Runtime& runtime);

/// `spawn` with another period between records (tests).
SdkResult<hub::HubReceiver> spawn_every(std::chrono::steady_clock::duration period,
                                        hub::HubReceiver upstream,
                                        std::shared_ptr<SdkParamStore> store,
                                        hub::DependencyValues values, base::Runtime& runtime);

}  // namespace kivo::sdk::devices::glove::handlers::tf_static
