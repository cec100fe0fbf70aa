#pragma once

#include <chrono>
#include <string>

namespace kivo::base {

/// UTC time as RFC 3339 text with the offset written "+00:00" (never "Z"):
/// no fraction when the nanoseconds are zero, otherwise 3, 6 or 9 digits,
/// the fewest that show the value exactly ("2026-07-21T08:30:15.250+00:00").
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

/// `rfc3339_utc` of the current time.
std::string now_rfc3339_utc();

}  // namespace kivo::base
