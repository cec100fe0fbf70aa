#include "python/path_split.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace kivo::python {

namespace {

std::expected<PathSplit, std::string> find_device(std::string_view name, std::string rest,
                                                  std::span<const std::string> names) {
  if (names.size() == 1) {
    if (names[0] == name) return PathSplit{0, std::move(rest)};
    return std::unexpected(
        fmt::format("Device '{}' not found. Connected device: '{}'", name, names[0]));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return PathSplit{i, std::move(rest)};
  }
  return std::unexpected(
      fmt::format("Device '{}' not found. Connected devices: {}", name, base::debug_list(names)));
}

}  // namespace

std::string_view strip_leading_slash(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

bool is_topic_path(std::string_view path) {
  auto start = path.find_first_not_of('/');
  return start != std::string_view::npos && path.find('/', start) != std::string_view::npos;
}

std::expected<PathSplit, std::string> split_param_path(std::string_view path,
                                                       std::span<const std::string> names) {
  if (names.empty()) return std::unexpected(std::string("No connected devices"));
  std::string_view p = strip_leading_slash(path);
  auto dot = p.find('.');
  auto slash = p.find('/');
  std::size_t sep = 0;
  if (dot != std::string_view::npos && slash != std::string_view::npos) {
    sep = std::min(dot, slash);
  } else if (dot != std::string_view::npos) {
    if (dot == 0) {
      return std::unexpected(
          fmt::format("Invalid path format '{}': path must start with device name", path));
    }
    sep = dot;
  } else if (slash != std::string_view::npos) {
    return std::unexpected(fmt::format(
        "Invalid path format '{}': path with '/' must use 'node.param' format, e.g., "
        "'device_name/node.param'",
        path));
  } else {
    return std::unexpected(fmt::format(
        "Invalid path '{}': path must start with device name followed by '.' or '/'", path));
  }
  return find_device(p.substr(0, sep), std::string(p.substr(sep + 1)), names);
}

std::expected<PathSplit, std::string> split_topic_path(std::string_view path,
                                                       std::span<const std::string> names) {
  if (names.empty()) return std::unexpected(std::string("No connected devices"));
  std::string_view p = strip_leading_slash(path);
  auto slash = p.find('/');
  if (slash == std::string_view::npos || slash == 0) {
    return std::unexpected(fmt::format(
        "Invalid path '{}': path must start with device name followed by '/'. Connected "
        "devices: {}",
        path, base::debug_list(names)));
  }
  return find_device(p.substr(0, slash), std::string(p.substr(slash + 1)), names);
}

}  // namespace kivo::python
