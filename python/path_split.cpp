#include "python/path_split.hpp"

#include <fmt/format.h>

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
      fmt::format("Device '{}' not found. Connected devices: {}", name, quoted_name_list(names)));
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

std::string quoted_name_list(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    const std::string& n = names[i];
    for (std::size_t j = 0; j < n.size(); ++j) {
      auto c = static_cast<unsigned char>(n[j]);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else if (c == 0xC2 && j + 1 < n.size() &&
                     static_cast<unsigned char>(n[j + 1]) >= 0x80 &&
                     static_cast<unsigned char>(n[j + 1]) <= 0x9F) {
            // C1 control characters (U+0080..U+009F).
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(n[++j]));
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  return out + "]";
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
        path, quoted_name_list(names)));
  }
  return find_device(p.substr(0, slash), std::string(p.substr(slash + 1)), names);
}

}  // namespace kivo::python
