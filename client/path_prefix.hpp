#pragma once

#include <string_view>

namespace kivo::client {

/// True when `path` is `prefix` itself or lies below it ("joint/states"
/// under "joint", not under "join").
constexpr bool path_under_prefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace kivo::client
