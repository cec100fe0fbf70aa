#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/channel/broadcast.hpp"
#include "base/runtime.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/params/param_store.hpp"

/// What a virtual resource's handler sees of the hub: frames, channels and
/// the factory signature. Header-only, so handler libraries need not link
/// the hub.
namespace kivo::sdk::hub {

/// One encoded payload; every receiver of a channel shares its buffer.
using HubFrame = base::Bytes;
using HubSender = base::broadcast::Sender<HubFrame>;
using HubReceiver = base::broadcast::Receiver<HubFrame>;

/// Capacity of every shared hub channel.
inline constexpr std::size_t kHubChannelCapacity = 1024;
/// Capacity of a handler's output channel (`tf_static` uses 4).
inline constexpr std::size_t kHandlerChannelCapacity = 16;

/// Dependency name to its value: a parameter's TOML value text or the bytes
/// of a device read.
using DependencyValues = std::unordered_map<std::string, std::vector<std::uint8_t>>;

/// Starts a virtual resource's handler: takes the primary stream, the
/// device's parameter store, the dependency values and the hub runtime;
/// spawns one task that ends by itself (input closed, or a send without
/// receiver) and returns the receiver of its output channel.
using HandlerFactory = SdkResult<HubReceiver> (*)(HubReceiver primary,
                                                  std::shared_ptr<SdkParamStore> store,
                                                  DependencyValues values,
                                                  base::Runtime& runtime);

}  // namespace kivo::sdk::hub
