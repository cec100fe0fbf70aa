#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/resource_path.hpp"

/// Manager-level paths: the device name first, then the device-relative rest.
namespace kivo::python {

/// The device found for a manager path: its index in the snapshot of
/// connected device names, and the rest of the path.
struct PathSplit {
  std::size_t index = 0;
  std::string rest;
  friend bool operator==(const PathSplit&, const PathSplit&) = default;
};

using client::strip_leading_slash;

/// True when the path, read by `strip_leading_slash`, still holds a '/'.
bool is_topic_path(std::string_view path);

/// Why a manager path names no connected device; `message()` is the
/// KivoException text.
class PathSplitError {
 public:
  enum class Kind : std::uint8_t {
    NoDevices,         ///< nothing is connected
    UnknownDevice,     ///< the name is not connected (one device connected)
    UnknownDevices,    ///< the name is not connected (several connected)
    NoDeviceName,      ///< a get/set path starting with '.'
    SlashParam,        ///< a get/set path with '/' before any '.'
    NoSeparator,       ///< a get/set path without '.' or '/'
    NoTopicSeparator,  ///< a topic path without "device/"
  };

  Kind kind() const { return kind_; }
  std::string message() const;

  static PathSplitError no_devices() { return {Kind::NoDevices, {}, {}}; }
  static PathSplitError unknown_device(std::string_view name,
                                       std::span<const std::string> connected);
  static PathSplitError in_path(Kind kind, std::string_view path,
                                std::span<const std::string> connected = {});

 private:
  PathSplitError(Kind kind, std::string subject, std::vector<std::string> connected)
      : kind_(kind), subject_(std::move(subject)), connected_(std::move(connected)) {}

  Kind kind_;
  std::string subject_;  ///< the device name or the path
  std::vector<std::string> connected_;
};

/// A get/set path: "device.param" or "device/node.param" (one leading '/'
/// ignored).
[[nodiscard]] std::expected<PathSplit, PathSplitError> split_param_path(
    std::string_view path, std::span<const std::string> names);

/// An execute/publish/subscribe path: "device/topic" (one leading '/'
/// ignored).
[[nodiscard]] std::expected<PathSplit, PathSplitError> split_topic_path(
    std::string_view path, std::span<const std::string> names);

}  // namespace kivo::python
