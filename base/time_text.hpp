#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::base {

/// UTC time as RFC 3339 text with the offset written "+00:00" (never "Z"):
/// no fraction when the nanoseconds are zero, otherwise 3, 6 or 9 digits,
/// the fewest that show the value exactly ("2026-07-21T08:30:15.250+00:00").
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

/// `rfc3339_utc` of the current time.
std::string now_rfc3339_utc();

/// Parses RFC 3339 date-time text ("2026-07-21T10:30:15.25+02:00", "...Z"; 'T'
/// or 't', 'Z' or 'z'; fractions beyond nanoseconds are cut) into the instant
/// it names. Nothing for any other text, an impossible date or time, or a
/// leap second.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace kivo::base
