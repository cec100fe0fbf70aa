#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/payload/param_value.hpp"

/// Dotted paths into parameter tables. A path is split at every '.' with no
/// escaping; every piece is a key, empty pieces included ("a..b" has the
/// keys "a", "" and "b"; "" is the one empty key).
namespace kivo::sdk::toml_path {

using core::payload::ParamTable;
using core::payload::ParamValue;

/// An intermediate key of a path holds a value that is not a table.
struct PathConflict {
  using IsDisplayError = void;
  std::string message() const { return "path conflict: expected table but found value"; }
};

/// The node at `path`, or null when a key is missing or a node on the way is
/// not a table. Borrowed from `table`.
const ParamValue* find_by_path(const ParamTable& table, std::string_view path);

/// Inserts or replaces the value at `path`, creating missing tables on the
/// way. On a conflict the table is left exactly as it was.
[[nodiscard]] std::expected<void, PathConflict> set_by_path(ParamTable& table,
                                                            std::string_view path,
                                                            ParamValue value);

/// Removes and returns the value at `path`; parent tables stay, even empty.
std::optional<ParamValue> remove_by_path(ParamTable& table, std::string_view path);

/// Removes every table that is empty once its own sub-tables are pruned;
/// returns whether `table` itself is empty afterwards.
bool prune_empty_tables(ParamTable& table);

}  // namespace kivo::sdk::toml_path
