#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kivo::sdk::executor_registry::executors::upgrade {

/// The failed nodes of a `slave_upgrade_status` payload (a 4-byte header,
/// then 6-byte entries: indices B and N, status, a spare byte, the code as
/// u16 little-endian): "B1N3 (code=0x000C), B2N1 (code=0x0005)" for the
/// entries of status 0xF0; none when there is none. A partial entry at the
/// end is ignored.
std::optional<std::string> failed_slave_nodes(std::span<const std::uint8_t> payload);

}  // namespace kivo::sdk::executor_registry::executors::upgrade
