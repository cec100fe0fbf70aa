#include "sdk/params/rules.hpp"

#include <atomic>

namespace kivo::sdk::params {
namespace {

std::atomic<RulesSource> g_source{nullptr};

}  // namespace

RulesSource set_rules_source(RulesSource source) {
  return g_source.exchange(source, std::memory_order_acq_rel);
}

const ParamRules* rules_for_kind(std::uint8_t kind) {
  const RulesSource source = g_source.load(std::memory_order_acquire);
  return source ? source(kind) : nullptr;
}

}  // namespace kivo::sdk::params
