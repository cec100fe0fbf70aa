#pragma once

#include <cstdint>
#include <string_view>

#include "core/payload/param_value.hpp"
#include "sdk/params/rules.hpp"

namespace kivo::sdk::params {

/// True for a path the kind's rules hold in the runtime table only.
bool is_runtime_only_param(std::uint8_t device_kind, std::string_view path);

/// Cleans a parameter table in place: drops `meta`, then what the kind's
/// rules drop (runtime-only paths, what older SDKs left), then every empty
/// table. Returns whether the table changed (one that held only `meta` did).
bool normalize_param_table(std::uint8_t device_kind, core::payload::ParamTable& table);

}  // namespace kivo::sdk::params
