#pragma once

#include <memory>

#include "sdk/hub/handler.hpp"

/// The second hand's two virtual streams, both made from its device topic
/// `realtime_stream`: `joint_states` (JointStateFrame) and
/// `joint_diagnostics` (JointDiagnosticsFrame). One output frame per
/// input frame, same header, entries in input order.
namespace kivo::sdk::families::hand2::handlers {

/// Handler factory of `joint_states`: maps each `realtime_stream` frame as it
/// arrives. The store and the values are not used. Never fails.
[[nodiscard]] SdkResult<std::unique_ptr<hub::Handler>> spawn_joint_states(
    std::shared_ptr<SdkParamStore> store, hub::DependencyValues values);
/// The same for `joint_diagnostics`.
[[nodiscard]] SdkResult<std::unique_ptr<hub::Handler>> spawn_joint_diagnostics(
    std::shared_ptr<SdkParamStore> store, hub::DependencyValues values);

}  // namespace kivo::sdk::families::hand2::handlers
