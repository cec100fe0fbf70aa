/*
 * Walks nested parameter tables along dotted paths to find, set, remove and prune values. A path
 * is first cut into keys; all but the last lead to the parent table, and the operation is then
 * done on the last key there. Lookup and removal share a walk that creates nothing, while setting
 * has its own because it adds missing tables as it goes.
 */
#include "sdk/params/toml_path.hpp"

#include <utility>
#include <vector>

namespace kivo::sdk::toml_path {

namespace {

// The pieces are views into `path`, so its characters must outlive them. At least one key is
// returned, even for "", which is what makes keys.back() valid in the callers.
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
const ParamTable* parent_of(const ParamTable& root, const std::vector<std::string_view>& keys) {
  const ParamTable* cur = &root;
  // Stops before the last key; with a single key the loop does not run and the root itself is the
  // parent.
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    const ParamValue* next = core::payload::find_key(*cur, keys[i]);
    if (next == nullptr || !next->is_table()) return nullptr;
    cur = next->as_table();
  }
  return cur;
}

ParamTable* parent_of(ParamTable& root, const std::vector<std::string_view>& keys) {
  // Casting const away is valid because the root came in as non-const.
  return const_cast<ParamTable*>(parent_of(std::as_const(root), keys));
}

}  // namespace

const ParamValue* find_by_path(const ParamTable& table, std::string_view path) {
  auto keys = split(path);
  const ParamTable* parent = parent_of(table, keys);
  return parent == nullptr ? nullptr : core::payload::find_key(*parent, keys.back());
}

std::expected<void, PathConflict> set_by_path(ParamTable& table, std::string_view path,
                                              ParamValue value) {
  auto keys = split(path);
  ParamTable* cur = &table;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    auto it = cur->find(keys[i]);
    if (it == cur->end()) {
      // From here on every table is new, so no conflict can follow.
      it = cur->emplace(std::string(keys[i]), ParamTable{}).first;
    } else if (!it->second.is_table()) {
      return std::unexpected(PathConflict{});
    }
    cur = it->second.as_table();
  }
  // Replaces whatever the last key held, a whole sub-table included.
  cur->insert_or_assign(std::string(keys.back()), std::move(value));
  return {};
}

std::optional<ParamValue> remove_by_path(ParamTable& table, std::string_view path) {
  auto keys = split(path);
  ParamTable* parent = parent_of(table, keys);
  if (parent == nullptr) return std::nullopt;
  auto it = parent->find(keys.back());
  if (it == parent->end()) return std::nullopt;
  // The value has to be moved out before erase destroys the entry that holds it.
  ParamValue removed(std::move(it->second));
  parent->erase(it);
  return removed;
}

bool prune_empty_tables(ParamTable& table) {
  for (auto it = table.begin(); it != table.end();) {
    // Prunes the child before judging it, so a chain of tables holding only empty tables collapses
    // in one call. Arrays are not tables and are left alone with their contents.
    if (auto* sub = it->second.as_table(); sub != nullptr && prune_empty_tables(*sub)) {
      // erase returns the following entry, so the iterator must not be advanced again.
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  return table.empty();
}

}  // namespace kivo::sdk::toml_path
