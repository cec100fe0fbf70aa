#include "sdk/params/toml_path.hpp"

#include <vector>

namespace kivo::sdk::toml_path {

namespace {

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> keys;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    keys.push_back(path.substr(start, dot == std::string_view::npos ? path.npos : dot - start));
    if (dot == std::string_view::npos) return keys;
    start = dot + 1;
  }
}

// The table holding the last key of `keys`, without creating anything.
toml::table* parent_of(toml::table& root, const std::vector<std::string_view>& keys) {
  toml::table* cur = &root;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    toml::node* next = cur->get(keys[i]);
    if (next == nullptr || !next->is_table()) return nullptr;
    cur = next->as_table();
  }
  return cur;
}

}  // namespace

const toml::node* find_by_path(const toml::table& table, std::string_view path) {
  auto keys = split(path);
  // parent_of does not modify; the cast only shares the walk.
  toml::table* parent = parent_of(const_cast<toml::table&>(table), keys);
  return parent == nullptr ? nullptr : parent->get(keys.back());
}

std::optional<TomlValue> get_by_path(const toml::table& table, std::string_view path) {
  const toml::node* node = find_by_path(table, path);
  if (node == nullptr) return std::nullopt;
  return TomlValue(*node);
}

std::expected<void, PathConflict> set_by_path(toml::table& table, std::string_view path,
                                              TomlValue value) {
  auto keys = split(path);
  toml::table* cur = &table;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    toml::node* next = cur->get(keys[i]);
    if (next == nullptr) {
      // From here on every table is new, so no conflict can follow.
      next = &cur->insert(keys[i], toml::table{}).first->second;
    } else if (!next->is_table()) {
      return std::unexpected(PathConflict{});
    }
    cur = next->as_table();
  }
  cur->insert_or_assign(keys.back(), std::move(value.node()));
  return {};
}

std::optional<TomlValue> remove_by_path(toml::table& table, std::string_view path) {
  auto keys = split(path);
  toml::table* parent = parent_of(table, keys);
  if (parent == nullptr) return std::nullopt;
  auto it = parent->find(keys.back());
  if (it == parent->end()) return std::nullopt;
  TomlValue removed(std::move(it->second));
  parent->erase(it);
  return removed;
}

bool prune_empty_tables(toml::table& table) {
  for (auto it = table.begin(); it != table.end();) {
    if (auto* sub = it->second.as_table(); sub != nullptr && prune_empty_tables(*sub)) {
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  return table.empty();
}

}  // namespace kivo::sdk::toml_path
