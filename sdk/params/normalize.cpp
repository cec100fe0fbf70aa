#include "sdk/params/normalize.hpp"

#include <algorithm>

#include "sdk/params/toml_path.hpp"

namespace kivo::sdk::params {

bool is_runtime_only_param(std::uint8_t device_kind, std::string_view path) {
  const ParamRules* rules = rules_for_kind(device_kind);
  return rules != nullptr &&
         std::ranges::find(rules->runtime_only, path) != rules->runtime_only.end();
}

namespace {

void erase_key(core::payload::ParamTable& table, std::string_view key) {
  if (auto it = table.find(key); it != table.end()) table.erase(it);
}

}  // namespace

bool normalize_param_table(std::uint8_t device_kind, core::payload::ParamTable& table) {
  std::size_t keys_before = table.size();
  core::payload::ParamTable snapshot = table;
  erase_key(snapshot, "meta");
  (void)toml_path::prune_empty_tables(snapshot);

  erase_key(table, "meta");
  if (const ParamRules* rules = rules_for_kind(device_kind)) {
    for (std::string_view path : rules->runtime_only) (void)toml_path::remove_by_path(table, path);
    if (rules->normalize != nullptr) rules->normalize(table);
  }
  (void)toml_path::prune_empty_tables(table);

  bool differs = table != snapshot;
  return differs || (keys_before > 0 && table.empty());
}

}  // namespace kivo::sdk::params
