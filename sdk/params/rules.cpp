#include "sdk/params/rules.hpp"

#include <atomic>

namespace kivo::sdk::params {
namespace {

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

}  // namespace kivo::sdk::params
