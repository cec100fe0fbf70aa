#pragma once

#include "core/payload/param_value.hpp"

/// What older SDKs left in a glove's parameter files.
namespace kivo::sdk::devices::glove {

/// Drops retired keys, blank paths, defaults and older spellings from a
/// glove's parameter table: the glove's `normalize` rule.
void normalize_params(core::payload::ParamTable& table);

}  // namespace kivo::sdk::devices::glove
