#pragma once

#include <string_view>

/// Resource paths as every layer reads them: the one rule for a leading '/'.
namespace kivo::client {

/// `path` without one leading '/' (unchanged without one): how every layer
/// reads a resource path it is given or a device declares, so "/x" and "x"
/// name one resource everywhere and "//x" names "/x" everywhere.
constexpr std::string_view strip_leading_slash(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

/// True when `path` is `prefix` itself or lies below it ("joint/states"
/// under "joint", not under "join").
constexpr bool path_under_prefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace kivo::client
