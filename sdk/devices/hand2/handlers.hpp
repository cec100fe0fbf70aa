#pragma once

#include <memory>

#include "sdk/hub/handler.hpp"

/// The second hand's two virtual streams, both made from its device topic
/// `realtime_stream`: `joint_states` (JointStateFrame, 0x014a) and
/// `joint_diagnostics` (JointDiagnosticsFrame, 0x014c). One output frame per
/// input frame, same header, entries in input order.
namespace kivo::sdk::hand2::handlers {

/// Handler factory of `joint_states`: maps each `realtime_stream` frame as it
/// arrives. The store and the values are not used. Never fails.
[[nodiscard]] SdkResult<std::unique_ptr<hub::Handler>> spawn_joint_states(
    std::shared_ptr<SdkParamStore> store, hub::DependencyValues values);
/// The same for `joint_diagnostics`.
[[nodiscard]] SdkResult<std::unique_ptr<hub::Handler>> spawn_joint_diagnostics(
    std::shared_ptr<SdkParamStore> store, hub::DependencyValues values);

/// Fills the second hand's two handler slots of the hub. Idempotent and
/// thread-safe; the SDK manager calls it when it is made, before any
/// second hand registers.
void register_hand2_handlers();

}  // namespace kivo::sdk::hand2::handlers
