#pragma once

#include <cstdint>

namespace kivo::sdk {

/// What kind of device a connection is: the low byte of the device type the
/// device reported. The hub, the parameter store, the manager and the
/// Python classes pick a device's resources and class by it; a code with
/// no name here is a device without a family of its own.
enum class DeviceKind : std::uint8_t {
  /// No device information, or a type without a family.
  Unknown = 0,
  /// The sensing data glove.
  Glove = 1,
  /// The second hand.
  Hand2 = 2,
  /// The first hand, reached through the maker's device library.
  Hand = 3,
  /// The example device of the device link.
  Example = 254,
};

/// The kind's code as the hub and the parameter files hold it.
constexpr std::uint8_t kind_code(DeviceKind kind) { return static_cast<std::uint8_t>(kind); }

}  // namespace kivo::sdk
