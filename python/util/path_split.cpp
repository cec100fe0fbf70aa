#include "python/util/path_split.hpp"

#include <fmt/core.h>

#include "base/text.hpp"

namespace kivo::python {

namespace {

std::expected<PathSplit, PathSplitError> find_device(std::string_view name, std::string rest,
                                                     std::span<const std::string> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return PathSplit{i, std::move(rest)};
  }
  return std::unexpected(PathSplitError::unknown_device(name, names));
}

}  // namespace

PathSplitError PathSplitError::unknown_device(std::string_view name,
                                              std::span<const std::string> connected) {
  return {connected.size() == 1 ? Kind::UnknownDevice : Kind::UnknownDevices,
          std::string(name),
          {connected.begin(), connected.end()}};
}

PathSplitError PathSplitError::in_path(Kind kind, std::string_view path,
                                       std::span<const std::string> connected) {
  return {kind, std::string(path), {connected.begin(), connected.end()}};
}

std::string PathSplitError::message() const {
  switch (kind_) {
    case Kind::NoDevices:
      return "No connected devices";
    case Kind::UnknownDevice:
      return fmt::format("Device '{}' not found. Connected device: '{}'", subject_, connected_[0]);
    case Kind::UnknownDevices:
      return fmt::format("Device '{}' not found. Connected devices: {}", subject_,
                         base::debug_list(connected_));
    case Kind::NoDeviceName:
      return fmt::format("Invalid path format '{}': path must start with device name", subject_);
    case Kind::SlashParam:
      return fmt::format(
          "Invalid path format '{}': path with '/' must use 'node.param' format, e.g., "
          "'device_name/node.param'",
          subject_);
    case Kind::NoSeparator:
      return fmt::format(
          "Invalid path '{}': path must start with device name followed by '.' or '/'", subject_);
    case Kind::NoTopicSeparator:
      return fmt::format(
          "Invalid path '{}': path must start with device name followed by '/'. Connected "
          "devices: {}",
          subject_, base::debug_list(connected_));
  }
  return {};
}

bool is_topic_path(std::string_view path) {
  return strip_leading_slash(path).find('/') != std::string_view::npos;
}

std::expected<PathSplit, PathSplitError> split_param_path(std::string_view path,
                                                          std::span<const std::string> names) {
  using K = PathSplitError::Kind;
  if (names.empty()) return std::unexpected(PathSplitError::no_devices());
  std::string_view p = strip_leading_slash(path);
  auto dot = p.find('.');
  auto slash = p.find('/');
  std::size_t sep = 0;
  if (dot != std::string_view::npos && slash != std::string_view::npos) {
    sep = std::min(dot, slash);
  } else if (dot != std::string_view::npos) {
    if (dot == 0) return std::unexpected(PathSplitError::in_path(K::NoDeviceName, path));
    sep = dot;
  } else if (slash != std::string_view::npos) {
    return std::unexpected(PathSplitError::in_path(K::SlashParam, path));
  } else {
    return std::unexpected(PathSplitError::in_path(K::NoSeparator, path));
  }
  return find_device(p.substr(0, sep), std::string(p.substr(sep + 1)), names);
}

std::expected<PathSplit, PathSplitError> split_topic_path(std::string_view path,
                                                          std::span<const std::string> names) {
  if (names.empty()) return std::unexpected(PathSplitError::no_devices());
  std::string_view p = strip_leading_slash(path);
  auto slash = p.find('/');
  if (slash == std::string_view::npos || slash == 0) {
    return std::unexpected(
        PathSplitError::in_path(PathSplitError::Kind::NoTopicSeparator, path, names));
  }
  return find_device(p.substr(0, slash), std::string(p.substr(slash + 1)), names);
}

}  // namespace kivo::python
