#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/payload/param_value.hpp"
#include "sdk/error/sdk_error.hpp"

/// The rules a device kind's parameters follow. The store names no device
/// family: each family gives its rules, and the families' registry makes
/// itself the store's source of them.
namespace kivo::sdk::params {

/// One parameter a kind accepts.
struct KnownParam {
  std::string_view name;         ///< full dotted path
  std::uint16_t schema_type_id;  ///< type of the value, as the family's row gives it
  std::string_view description;  ///< documentation only
  /// Why a value does not read as the parameter's type (the reading's own
  /// text); none when it does. Given by the family's row for its type.
  std::optional<std::string> (*type_error)(const core::payload::ParamValue& value) = nullptr;
  /// The family's own rule for a value of the right type: the value to
  /// keep (it may tidy it), or why not, the text of `InvalidConfig`. None:
  /// kept as given. May look at files; called without the store's locks.
  std::expected<core::payload::ParamValue, std::string> (*admit)(
      core::payload::ParamValue value) = nullptr;
  /// The parameter to use instead, for one the SDK no longer reads: a GET or
  /// SET of this one warns naming it. Empty: in use.
  std::string_view replaced_by = {};
};

/// A parameter only a named SDK user may set.
struct NamedUserParam {
  std::string_view path;
  /// Why the default user may not: the text of the Unsupported error.
  std::string_view reason;
};

/// A kind's parameter rules. A kind without any accepts every path, saves
/// every value and has only `meta` and empty tables dropped from its files.
struct ParamRules {
  /// The paths the kind accepts, in table order; any other is not found.
  std::span<const KnownParam> known;
  /// Paths held in the runtime table only: never saved, dropped from the
  /// tables read.
  std::span<const std::string_view> runtime_only;
  /// Paths the default SDK user may not set: this kind's store refuses them
  /// to the default user, and a typed SET refuses them to the default user of
  /// any kind (`named_user_param`).
  std::span<const NamedUserParam> named_user_only;
  /// Drops what older SDKs left in a table (retired keys, blank paths,
  /// defaults, older spellings) after the runtime-only paths; none: nothing.
  void (*normalize)(core::payload::ParamTable& table) = nullptr;
};

/// Where the store finds the rules: the families' registry, installed before
/// any store is made.
struct RulesSource {
  /// A kind's rules; none for a kind without rules.
  const ParamRules* (*for_kind)(std::uint8_t kind) = nullptr;
  /// Every kind's rules, for the checks that hold whatever the device's kind.
  std::span<const ParamRules* const> (*every)() = nullptr;
};

/// Makes `source` (static, or null) the store's rules source and returns
/// the one before; thread-safe, the last call wins.
const RulesSource* set_rules_source(const RulesSource* source);

/// The kind's rules; none for a kind without rules and before any source is set.
const ParamRules* rules_for_kind(std::uint8_t kind);

/// The rule of any kind that keeps `path` to named users; none when the
/// default user may set it, and before any source is set.
const NamedUserParam* named_user_param(std::string_view path);

/// The parameter of any kind's rules that `path` names and that is no
/// longer read (`KnownParam::replaced_by`); none for any other path, and
/// before any source is set.
const KnownParam* retired_param(std::string_view path);

/// The parameter `path` of `kind`'s rules; none for a kind without rules or
/// a path they do not list.
const KnownParam* known_param(std::uint8_t kind, std::string_view path);

/// Whether `value` may be `param`'s: of its type, every number in it finite;
/// the refusal names the parameter, says what is wrong and which of the two.
[[nodiscard]] std::expected<void, SdkError::InvalidConfig> check_value(
    const KnownParam& param, const core::payload::ParamValue& value);

/// `value` as `kind`'s rules keep it at `path`: `check_value`, then the
/// family's own rule for the parameter; refused as `InvalidConfig` (the
/// family's rule's text as `Refusal::Other`). A path the rules do not list keeps any value.
[[nodiscard]] SdkResult<core::payload::ParamValue> admit_value(std::uint8_t kind,
                                                               std::string_view path,
                                                               core::payload::ParamValue value);

}  // namespace kivo::sdk::params
