#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/device/capability.hpp"
#include "sdk/families/hand/composite.hpp"
#include "sdk/families/hand/family.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/handedness.hpp"

/// Finding and opening first hands through the maker's device library. Both
/// run on the caller's thread and hold no lock while the library works. Log
/// target `kivo_sdk::manager`.
namespace kivo::sdk::families::hand {

/// A first hand on the bus.
struct FoundHand {
  std::string serial;
  /// `kUsbSnPrefix` and the serial number.
  std::string address;
  /// Its bus position, "usb:bus=001 addr=004".
  std::string port;
};

/// The first hands on USB, in the library's order; none is not an error.
[[nodiscard]] SdkResult<std::vector<FoundHand>> scan();

/// A first hand opened and ready to register.
struct OpenedHand {
  /// Its product serial number, or the USB one, or the name it was asked for.
  std::string serial;
  /// `kUsbSnPrefix` and the USB serial number (the product one without it).
  std::string address;
  Handedness side = Handedness::Right;
  bool tactile_attached = false;
  /// Shared from the start: its publishers and threads take references to it.
  std::shared_ptr<KivoHandComposite> backend;
};

/// Opens a first hand (any, when `sn` is absent) and, when `with_tactile`,
/// pairs the glove of its side; a glove that cannot be paired is logged and
/// leaves the hand without one. A failure releases everything opened so far.
[[nodiscard]] SdkResult<OpenedHand> open(const std::optional<std::string>& sn,
                                         std::string_view name, bool with_tactile);

/// The family's resources as a device catalogue, ids from 1.
[[nodiscard]] client::Capability capability();

}  // namespace kivo::sdk::families::hand
