#pragma once

#include "sdk/devices/family.hpp"

/// The first hand, reached through the maker's device library: no virtual
/// resources, its streams come from the library's session.
namespace kivo::sdk::devices::kivo_hand {

/// The first hand's family of the registry.
extern const Family kFamily;

}  // namespace kivo::sdk::devices::kivo_hand
