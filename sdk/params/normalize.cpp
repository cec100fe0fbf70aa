#include "sdk/params/normalize.hpp"

#include <algorithm>

#include "sdk/params/toml_path.hpp"

namespace kivo::sdk::params {

bool is_runtime_only_param(std::uint8_t device_kind, std::string_view path) {
  const ParamRules* rules = rules_for_kind(device_kind);
  return rules != nullptr &&
         std::ranges::find(rules->runtime_only, path) != rules->runtime_only.end();
}

bool is_hand_model_path_key(std::string_view path) { return path == kHandModelPathKey; }

bool normalize_param_table(std::uint8_t device_kind, toml::table& table) {
  std::size_t keys_before = table.size();
  toml::table snapshot = table;
  snapshot.erase("meta");
  (void)toml_path::prune_empty_tables(snapshot);

  table.erase("meta");
  if (const ParamRules* rules = rules_for_kind(device_kind)) {
    for (std::string_view path : rules->runtime_only) (void)toml_path::remove_by_path(table, path);
    if (rules->normalize != nullptr) rules->normalize(table);
  }
  (void)toml_path::prune_empty_tables(table);

  bool differs = !values_equal(table, snapshot);
  return differs || (keys_before > 0 && table.empty());
}

}  // namespace kivo::sdk::params
