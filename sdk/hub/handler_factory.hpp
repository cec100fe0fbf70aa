#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/error/sdk_error.hpp"

/// A handler factory's signature, for the tables that name factories
/// without calling them: the handler and the parameter store stay declared
/// only ("sdk/hub/handler.hpp" and "sdk/params/param_store.hpp" have them).
namespace kivo::sdk {
class SdkParamStore;
}  // namespace kivo::sdk

namespace kivo::sdk::hub {

class Handler;

/// Dependency name to its value: a parameter's TOML value text or the bytes
/// of a device read.
using DependencyValues = std::unordered_map<std::string, std::vector<std::uint8_t>>;

/// Where a handler runs. Inline: on the thread that delivers its input, with
/// everything it publishes to (cheap work). Own task: on a task of the hub
/// runtime, fed through a queue of `kHubChannelCapacity` values, which a
/// slow handler overruns as any receiver does (work that would hold its
/// input's thread too long; one thread hand-off).
enum class HandlerRun : std::uint8_t { Inline, OwnTask };

/// Makes a virtual resource's handler from the device's parameter store and
/// the dependency values; fails with the handler's `SdkError`.
using HandlerFactory = SdkResult<std::unique_ptr<Handler>> (*)(std::shared_ptr<SdkParamStore> store,
                                                               DependencyValues values);

}  // namespace kivo::sdk::hub
