#pragma once

#include <string_view>

#include "sdk/families/family.hpp"

/// The first hand, reached through the maker's device library: no virtual
/// resources, its streams come from the library's session, and its 13
/// resources from the family rather than from the device.
namespace kivo::sdk::families::hand {

/// The first hand's family of the registry.
extern const Family kFamily;

/// How a first hand's address begins; its USB serial number follows.
inline constexpr std::string_view kUsbSnPrefix = "usb:0483:2000:";

}  // namespace kivo::sdk::families::hand
