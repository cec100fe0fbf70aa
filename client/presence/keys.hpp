#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/error.hpp"

/// Key texts of a device's presence on the pub-sub network.
namespace kivo::client::manager {

/// First segment of every key of a device.
inline constexpr std::string_view kKeyPrefix = "kivo";

/// A device key: `name` with every "." replaced by "_".
std::string sanitize_name(std::string_view name);

/// Success when `device_key` can stand as one key segment: not empty, not
/// starting with "@", holding none of "/", "*", "$", "?", "#" (which would
/// widen or break every key of the device). Else `InvalidConfig`.
[[nodiscard]] Result<void> check_device_key(std::string_view device_key);

/// "kivo/{device_key}/@status".
std::string status_key(std::string_view device_key);

/// "kivo/{device_key}/@node/*".
std::string node_token_pattern(std::string_view device_key);

/// The node number of a node token key "kivo/{device_key}/@node/{n}": exactly
/// four segments, `n` decimal digits with an optional leading "+", at most
/// 4294967295. Anything else gives none.
std::optional<std::uint32_t> parse_node_token(std::string_view key);

}  // namespace kivo::client::manager

namespace kivo::client::zenoh_key {

/// "kivo/{device_key}/@alive".
std::string alive_key(std::string_view device_key);

/// "kivo/{device_key}/{path}" with every leading "/" of `path` removed.
std::string resource_key(std::string_view device_key, std::string_view path);

}  // namespace kivo::client::zenoh_key

namespace kivo::client::watcher {

/// The device id of a liveliness key "kivo/{id}/@alive": exactly three
/// segments; anything else gives none.
std::optional<std::string> parse_alive_key(std::string_view key);

}  // namespace kivo::client::watcher
