#pragma once

#include <string_view>

#include "core/payload/param_value.hpp"
#include "sdk/params/rules.hpp"

/// The glove's parameter rules beyond its parameter list, and what older SDKs
/// left in a glove's parameter files.
namespace kivo::sdk::devices::glove {

/// The parameter holding a custom hand model path.
inline constexpr std::string_view kHandModelPathKey = "calibration.hand_model_path";

/// The default SDK user may not set a custom hand model path: its online IK
/// keeps the built-in hand model.
inline constexpr params::NamedUserParam kHandModelPathNeedsNamedUser{
    kHandModelPathKey,
    "the default SDK user does not support a custom hand_model_path: online IK always uses the "
    "built-in default URDF. Switch to a named SDK user (SdkManager::switch_user) before setting "
    "hand_model_path"};

/// Drops retired keys, blank paths, defaults and older spellings from a
/// glove's parameter table: the glove's `normalize` rule.
void normalize_params(core::payload::ParamTable& table);

}  // namespace kivo::sdk::devices::glove
