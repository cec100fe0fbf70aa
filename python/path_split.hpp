#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

/// Manager-level paths: the device name first, then the device-relative rest.
namespace kivo::python {

/// The device found for a manager path: its index in the snapshot of
/// connected device names, and the rest of the path.
struct PathSplit {
  std::size_t index = 0;
  std::string rest;
  friend bool operator==(const PathSplit&, const PathSplit&) = default;
};

/// The path without one leading '/'.
std::string_view strip_leading_slash(std::string_view path);

/// True when the path, all leading '/' removed, still holds a '/'.
bool is_topic_path(std::string_view path);

/// A get/set path: "device.param" or "device/node.param" (one leading '/'
/// ignored). Fails with the KivoException text.
[[nodiscard]] std::expected<PathSplit, std::string> split_param_path(
    std::string_view path, std::span<const std::string> names);

/// An execute/publish/subscribe path: "device/topic" (one leading '/'
/// ignored). Fails with the KivoException text.
[[nodiscard]] std::expected<PathSplit, std::string> split_topic_path(
    std::string_view path, std::span<const std::string> names);

}  // namespace kivo::python
