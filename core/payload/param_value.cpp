/*
 * Formats dates and times as TOML text, with date_time_text joining the other two around a "T".
 */
#include "core/payload/param_value.hpp"

#include <cstdlib>

#include <fmt/core.h>

namespace kivo::core::payload {

std::string date_text(const ParamDate& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string time_text(const ParamTime& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 gives "005000000", trimmed to "005".
    std::string frac = fmt::format("{:09}", t.nanosecond);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out;
}

std::string date_time_text(const ParamDateTime& dt) {
  std::string out = date_text(dt.date) + "T" + time_text(dt.time);
  if (dt.offset_minutes) {
    int minutes = *dt.offset_minutes;
    if (minutes == 0) {
      out += "Z";
    } else {
      // The sign is taken before dividing, since -30 / 60 is 0 and would lose it; -90 gives
      // "-01:30".
      char sign = minutes < 0 ? '-' : '+';
      minutes = std::abs(minutes);
      out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
    }
  }
  return out;
}

}  // namespace kivo::core::payload
