#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/families/hand/family.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/handedness.hpp"

namespace kivo::sdk {

/// Connection options of `SdkManager::connect`; Python sets the first four.
struct ConnectOptions {
  /// Period of the device's automatic time sync in ms; absent turns it off.
  /// 0 and values below 100 are refused; above one hour warns.
  std::optional<std::uint64_t> auto_time_sync_interval_ms = 30000;
  /// Request time-out handed to the device client, ms.
  std::uint16_t timeout_ms = 1000;
  /// Request retries handed to the device client.
  std::uint16_t retry_count = 3;
  /// Allows the network fallbacks and the bridge and watcher start-up.
  bool enable_bridge = true;
  /// Network client endpoint, handed to the device client unchanged.
  std::optional<std::string> client_endpoint = std::nullopt;
  /// Heartbeat period handed to the device client, ms.
  std::uint16_t heartbeat_interval_ms = 1000;
  /// Network listen flag, handed to the device client unchanged.
  bool listen = false;
  /// Heartbeat failures the device client tolerates.
  std::uint8_t session_timeout_count = 3;
};

/// The ways a caller names the device to connect.
struct SnTarget {
  std::string sn;
};
/// An IP address with port, a native hand's "usb:0483:2000:<sn>", or a
/// network router endpoint (port 7447).
struct AddressTarget {
  std::string address;
};
/// A first hand through the native device library.
struct NativeTarget {
  std::optional<std::string> sn;
  bool with_tactile = true;
};
/// The one device on the bus whose serial number marks that side.
struct HandednessTarget {
  Handedness side = Handedness::Left;
};
using ConnectTarget = std::variant<SnTarget, AddressTarget, NativeTarget, HandednessTarget>;

namespace manager {

/// Address prefix of first hands reached through the native library.
using families::hand::kUsbSnPrefix;

/// Names a device may be connected under: not empty, no '/', no '.'
/// (checked in that order).
[[nodiscard]] SdkResult<void> validate_device_name(std::string_view name);
/// The refusal of `name` for the device with serial number `sn`, connected
/// as `first` already.
SdkError name_of_connected_device(std::string_view name, std::string_view sn,
                                  std::string_view first);

/// The option checks of connect: the time-sync period must be absent or at
/// least 100 ms; above one hour it only warns.
[[nodiscard]] SdkResult<void> check_options(const ConnectOptions& options);

/// What follows the native prefix, when `address` starts with it (may be empty).
[[nodiscard]] std::optional<std::string_view> strip_usb_sn_prefix(std::string_view address);

/// A decimal unsigned 16-bit number with at most one leading '+'.
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text);

/// True when the text after the last ':' reads as port 7447.
[[nodiscard]] bool is_router_endpoint(std::string_view address);

}  // namespace manager
}  // namespace kivo::sdk
