#pragma once

#include "sdk/families/family.hpp"

/// The second hand: its joint streams, computed from its device topic
/// `realtime_stream`; its queries and errors are beside this file.
namespace kivo::sdk::families::hand2 {

/// The second hand's family of the registry.
extern const families::Family kFamily;

/// Fills the second hand's two handler slots. Idempotent and thread-safe;
/// installing the families calls it before any second hand registers.
void register_hand2_handlers();

}  // namespace kivo::sdk::families::hand2
