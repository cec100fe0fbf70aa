#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/payload/param_value.hpp"
#include "sdk/params/rules.hpp"

/// The glove's parameter rules beyond its parameter list, and what older SDKs
/// left in a glove's parameter files.
namespace kivo::sdk::families::glove {

/// The parameter holding a custom hand model path.
inline constexpr std::string_view kHandModelPathKey = "calibration.hand_model_path";

/// The default SDK user may not set a custom hand model path: its online IK
/// keeps the built-in hand model.
inline constexpr params::NamedUserParam kHandModelPathNeedsNamedUser{
    kHandModelPathKey,
    "the default SDK user does not support a custom hand_model_path: online IK always uses the "
    "built-in default URDF. Switch to a named SDK user (SdkManager::switch_user) before setting "
    "hand_model_path"};

/// The glove's rule for a custom hand model path (a string): kept trimmed,
/// refused when empty ("hand_model_path cannot be empty") or when it names
/// no regular file that can be read whole ("hand_model_path is not readable
/// ({path}): {why}").
std::expected<core::payload::ParamValue, std::string> admit_hand_model_path(
    core::payload::ParamValue value);

/// Drops retired keys, blank paths, defaults and older spellings from a
/// glove's parameter table: the glove's `normalize` rule.
void normalize_params(core::payload::ParamTable& table);

}  // namespace kivo::sdk::families::glove
