#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/payload/param_value.hpp"

/// The rules a device kind's parameters follow. The store names no device
/// family: each family gives its rules, and the families' registry makes
/// itself the store's source of them.
namespace kivo::sdk::params {

/// The parameter holding a custom hand model path.
inline constexpr std::string_view kHandModelPathKey = "calibration.hand_model_path";

/// One parameter a kind accepts.
struct KnownParam {
  std::string_view name;         ///< full dotted path
  std::uint16_t schema_type_id;  ///< type of the value, as the family's row gives it
  std::string_view description;  ///< documentation only
};

/// A kind's parameter rules. A kind without any accepts every path, saves
/// every value and has only `meta` and empty tables dropped from its files.
struct ParamRules {
  /// The paths the kind accepts, in table order; any other is not found.
  std::span<const KnownParam> known;
  /// Paths held in the runtime table only: never saved, dropped from the
  /// tables read.
  std::span<const std::string_view> runtime_only;
  /// The default user may not set `kHandModelPathKey`: its online IK keeps
  /// the built-in hand model.
  bool hand_model_path_needs_named_user = false;
  /// Drops what older SDKs left in a table (retired keys, blank paths,
  /// defaults, older spellings) after the runtime-only paths; none: nothing.
  void (*normalize)(core::payload::ParamTable& table) = nullptr;
};

/// Where the store finds a kind's rules: the families' registry, installed
/// before any store is made.
using RulesSource = const ParamRules* (*)(std::uint8_t kind);

/// Makes `source` the store's rules source and returns the one before;
/// thread-safe, the last call wins.
RulesSource set_rules_source(RulesSource source);

/// The kind's rules; none for a kind without rules and before any source is set.
const ParamRules* rules_for_kind(std::uint8_t kind);

}  // namespace kivo::sdk::params
