#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "sdk/hub/handler.hpp"

/// The second hand's two virtual streams, both made from its device topic
/// `realtime_stream`: `joint_states` (JointStateFrame, 0x014a) and
/// `joint_diagnostics` (JointDiagnosticsFrame, 0x014c). One output frame per
/// input frame, same header, entries in input order.
namespace kivo::sdk::hand2::handlers {

/// Handler factory of `joint_states`: spawns `run_joint_states` on `runtime`
/// (detached) and returns the receiver of its output channel (capacity 16).
/// The store and the values are not used. Never fails.
[[nodiscard]] SdkResult<hub::HubReceiver> spawn_joint_states(hub::HubReceiver primary,
                                                             std::shared_ptr<SdkParamStore> store,
                                                             hub::DependencyValues values,
                                                             base::Runtime& runtime);
/// The same for `joint_diagnostics` and `run_joint_diagnostics`.
[[nodiscard]] SdkResult<hub::HubReceiver> spawn_joint_diagnostics(
    hub::HubReceiver primary, std::shared_ptr<SdkParamStore> store, hub::DependencyValues values,
    base::Runtime& runtime);

/// The handler tasks. Each ends when its input closes, or at the first frame
/// it cannot send because nobody receives its output.
asio::awaitable<void> run_joint_states(hub::HubReceiver input, hub::HubSender output);
asio::awaitable<void> run_joint_diagnostics(hub::HubReceiver input, hub::HubSender output);

/// Fills the second hand's two handler slots of the hub. Idempotent and
/// thread-safe; the SDK manager calls it when it is made, before any
/// second hand registers.
void register_hand2_handlers();

}  // namespace kivo::sdk::hand2::handlers
