#pragma once

#include <cstdint>
#include <string_view>

#include <toml++/toml.h>

#include "sdk/device_kind.hpp"

namespace kivo::sdk::params {

/// The kind whose parameters have rules of their own: the data glove's.
inline constexpr std::uint8_t kDataGlove = kind_code(DeviceKind::Glove);

/// The parameter holding the custom hand model path.
inline constexpr std::string_view kHandModelPathKey = "calibration.hand_model_path";
/// The glove's runtime-only parameter: the text of the hand model in use.
inline constexpr std::string_view kHandModelContentKey = "hand_model_content";

/// True only for a data glove and `hand_model_content`.
bool is_runtime_only_param(std::uint8_t device_kind, std::string_view path);

/// True for `calibration.hand_model_path`.
bool is_hand_model_path_key(std::string_view path);

/// Cleans a parameter table in place: drops `meta`, for a data glove the
/// retired keys, blank paths, defaults and older spellings, then every empty
/// table. Returns whether the table changed (one that held only `meta` did).
bool normalize_param_table(std::uint8_t device_kind, toml::table& table);

}  // namespace kivo::sdk::params
