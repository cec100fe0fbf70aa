#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zenoh/error.hpp"

/// Multicast scouting: routers and peers answer Scout with Hello; peers,
/// and clients without an endpoint, scout and connect to what answers.
namespace kz {

struct SessionCore;

inline constexpr const char* kScoutGroup = "224.0.0.224";
inline constexpr std::uint16_t kScoutPort = 7446;

/// Starts answering Scouts (routers and peers) and, with `scout`, scouting,
/// as tasks of the session's runtime.
[[nodiscard]] Result<void> start_scouting(SessionCore& core, bool scout);

/// Locators with an unspecified host (`0.0.0.0`, `[::]`) replaced by each
/// address of this host's interfaces that are up.
std::vector<std::string> concrete_locators(const std::vector<std::string>& locators);

}  // namespace kz
