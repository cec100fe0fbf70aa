/*
 * Answers lookups by device kind with a linear scan of the generated family list, so the row and
 * rule queries all rest on find_family and turn a kind without a family into an empty span or
 * null. install_families then hands these functions to the hub and the parameter store, which call
 * back into them.
 */
#include "sdk/families/registry/registry.hpp"

#include <vector>

namespace kivo::sdk::families {
namespace {

/// The families' parameter rules, in registry order, those without left out.
std::span<const params::ParamRules* const> every_param_rules() {
  // Built once, on the first call, and kept for the life of the program, so the returned span
  // stays valid.
  static const auto rules = [] {
    std::vector<const params::ParamRules*> all;
    for (const Family* family : families()) {
      if (family->param_rules != nullptr) all.push_back(family->param_rules);
    }
    return all;
  }();
  return rules;
}

}  // namespace

const Family* find_family(std::uint8_t kind) {
  for (const Family* family : families()) {
    if (kind_code(family->kind) == kind) return family;
  }
  return nullptr;
}

const Family* find_family(core::frame::DeviceKind kind) { return find_family(kind_code(kind)); }

std::span<const hub::VirtualResourceDescriptor> virtual_resources(std::uint8_t kind) {
  const Family* family = find_family(kind);
  return family ? family->virtual_resources : std::span<const hub::VirtualResourceDescriptor>{};
}

const hub::VirtualResourceDescriptor* find_virtual_resource(std::uint8_t kind,
                                                            std::string_view name) {
  for (const auto& row : virtual_resources(kind)) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

const params::ParamRules* param_rules(std::uint8_t kind) {
  const Family* family = find_family(kind);
  return family ? family->param_rules : nullptr;
}

void install_families() {
  for (const Family* family : families()) {
    if (family->install_handlers) family->install_handlers();
  }
  hub::set_table_source(&virtual_resources);
  // Static because the store is given its address, which must outlive this call.
  static constexpr params::RulesSource kRulesSource{&param_rules, &every_param_rules};
  params::set_rules_source(&kRulesSource);
}

}  // namespace kivo::sdk::families
