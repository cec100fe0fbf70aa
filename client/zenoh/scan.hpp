#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

/// What a network scan reads from the replies it gets: alive tokens' keys and
/// the first capability reply of each device found.
namespace kivo::client::scan {

/// The device id of an alive token's key ("kivo/{id}/@alive"), when the id
/// can stand as a key segment; an id that cannot is logged (debug, under
/// `log_target`) and gives none, as does a key that is no alive token.
std::optional<std::string> alive_device_id(std::string_view key, std::string_view log_target);

/// The "serial_number" text of a capability reply, when the reply is a JSON
/// object holding one as a string.
std::optional<std::string> summary_serial_number(std::span<const std::uint8_t> reply);

}  // namespace kivo::client::scan
