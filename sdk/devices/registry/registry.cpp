#include "sdk/devices/registry/registry.hpp"

#include <array>

#include "sdk/devices/example/family.hpp"
#include "sdk/devices/glove/family.hpp"
#include "sdk/devices/hand/family.hpp"
#include "sdk/devices/hand2/family.hpp"
#if KIVO_TEST_FAMILY
#include "sdk/devices/test_family/family.hpp"
#endif

namespace kivo::sdk::devices {
namespace {

// One line per family.
constexpr auto kFamilies = std::to_array<const Family*>({
    &glove::kFamily,
    &hand2::kFamily,
    &kivo_hand::kFamily,
    &example::kFamily,
#if KIVO_TEST_FAMILY
    &test_family::kFamily,
#endif
});

/// The families' parameter rules, in registry order, those without left out.
std::span<const params::ParamRules* const> every_param_rules() {
  static const auto rules = [] {
    std::array<const params::ParamRules*, kFamilies.size()> all{};
    std::size_t n = 0;
    for (const Family* family : kFamilies) {
      if (family->param_rules != nullptr) all[n++] = family->param_rules;
    }
    return std::pair{all, n};
  }();
  return std::span(rules.first).first(rules.second);
}

}  // namespace

std::span<const Family* const> families() { return kFamilies; }

const Family* find_family(std::uint8_t kind) {
  for (const Family* family : kFamilies) {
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
  for (const Family* family : kFamilies) {
    if (family->install_handlers) family->install_handlers();
  }
  hub::set_table_source(&virtual_resources);
  static constexpr params::RulesSource kRulesSource{&param_rules, &every_param_rules};
  params::set_rules_source(&kRulesSource);
}

}  // namespace kivo::sdk::devices
