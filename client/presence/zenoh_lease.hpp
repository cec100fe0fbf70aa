#pragma once

#include <cstdint>

namespace kivo::client {

/// Link lease of network sessions and the wait when one closes, ms; 3000 at
/// start. Every connect that passes its option checks sets it.
[[nodiscard]] std::uint64_t zenoh_lease_ms();
void set_zenoh_lease_ms(std::uint64_t ms);

}  // namespace kivo::client
