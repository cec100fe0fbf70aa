/*
 * Answers which rules a device kind's parameters follow and whether a value may be kept, holding
 * no rules of its own. Every lookup starts from one process-wide source pointer that
 * set_rules_source swaps; until it is set, lookups find nothing and admit_value passes values
 * unchecked. The full path is admit_value: find the parameter by kind and path, check its type,
 * then that its numbers are finite, then hand it to the family's own hook. Lookups return pointers
 * into the source's tables, so those must outlive their use.
 */
#include "sdk/params/rules.hpp"

#include <atomic>
#include <cmath>
#include <utility>

#include <fmt/core.h>

namespace kivo::sdk::params {
namespace {

// Release on the swap and acquire on each load let a thread that sees a new pointer also see the
// tables filled in before it.
std::atomic<const RulesSource*> g_source{nullptr};

}  // namespace

const RulesSource* set_rules_source(const RulesSource* source) {
  return g_source.exchange(source, std::memory_order_acq_rel);
}

const ParamRules* rules_for_kind(std::uint8_t kind) {
  const RulesSource* source = g_source.load(std::memory_order_acquire);
  return source != nullptr && source->for_kind != nullptr ? source->for_kind(kind) : nullptr;
}

const NamedUserParam* named_user_param(std::string_view path) {
  const RulesSource* source = g_source.load(std::memory_order_acquire);
  if (source == nullptr || source->every == nullptr) return nullptr;
  for (const ParamRules* rules : source->every()) {
    for (const NamedUserParam& param : rules->named_user_only) {
      if (param.path == path) return &param;
    }
  }
  return nullptr;
}

const KnownParam* retired_param(std::string_view path) {
  const RulesSource* source = g_source.load(std::memory_order_acquire);
  if (source == nullptr || source->every == nullptr) return nullptr;
  for (const ParamRules* rules : source->every()) {
    for (const KnownParam& param : rules->known) {
      // A listed name without a replacement is still in use, so the search goes on to the other
      // kinds.
      if (param.name == path && !param.replaced_by.empty()) return &param;
    }
  }
  return nullptr;
}

const KnownParam* known_param(std::uint8_t kind, std::string_view path) {
  const ParamRules* rules = rules_for_kind(kind);
  if (rules == nullptr) return nullptr;
  for (const KnownParam& param : rules->known) {
    if (param.name == path) return &param;
  }
  return nullptr;
}

namespace {

using core::payload::ParamValue;

// The first number in `value` that is not finite, with where it sits ("[2]").
std::optional<std::pair<std::string, double>> non_finite(const ParamValue& value) {
  if (const double* d = value.as_floating_point()) {
    if (!std::isfinite(*d)) return std::pair{std::string(), *d};
  } else if (const auto* array = value.as_array()) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      // The path is built from the inside out: for [0.1, inf, 0.0] the inner call gives an empty
      // path and this level makes it [1].
      if (auto inner = non_finite((*array)[i])) {
        return std::pair{fmt::format("[{}]{}", i, inner->first), inner->second};
      }
    }
  } else if (const auto* table = value.as_table()) {
    for (const auto& [key, entry] : *table) {
      if (auto inner = non_finite(entry)) {
        return std::pair{fmt::format(".{}{}", key, inner->first), inner->second};
      }
    }
  }
  return std::nullopt;
}

// NaN is tested first because it compares false with 0 and would otherwise read as -inf.
std::string_view number_word(double d) { return std::isnan(d) ? "NaN" : d > 0 ? "inf" : "-inf"; }

}  // namespace

std::expected<void, SdkError::InvalidConfig> check_value(const KnownParam& param,
                                                         const ParamValue& value) {
  using Refusal = SdkError::InvalidConfig::Refusal;
  if (param.type_error != nullptr) {
    if (auto why = param.type_error(value)) {
      return std::unexpected(
          SdkError::InvalidConfig{fmt::format("{}: {}", param.name, *why), Refusal::WrongType});
    }
  }
  // Runs after the type check, so inf given to an i64 parameter is WrongType, while inf in an f64
  // one is NotAllowed.
  if (auto bad = non_finite(value)) {
    return std::unexpected(
        SdkError::InvalidConfig{fmt::format("{}{} must be finite (no NaN/Infinity), got {}",
                                            param.name, bad->first, number_word(bad->second)),
                                Refusal::NotAllowed});
  }
  return {};
}

SdkResult<ParamValue> admit_value(std::uint8_t kind, std::string_view path, ParamValue value) {
  const KnownParam* param = known_param(kind, path);
  if (param == nullptr) return value;
  if (auto checked = check_value(*param, value); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (param->admit == nullptr) return value;
  auto admitted = param->admit(std::move(value));
  if (!admitted) return std::unexpected(SdkError::InvalidConfig{std::move(admitted.error())});
  return std::move(*admitted);
}

}  // namespace kivo::sdk::params
