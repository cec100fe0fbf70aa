/*
 * Turns clock instants into RFC 3339 text and back. Writing splits the nanosecond count into whole
 * seconds and a fraction that is never negative. Parsing walks the text from left to right with
 * two small helpers that share one position, checks the date and time of day once the whole text
 * is read, then takes off the offset to reach UTC.
 */
#include "base/time_text.hpp"

#include <ctime>
#include <cstdint>

#include <fmt/core.h>

namespace kivo::base {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  // Division rounds toward zero, so -1 ns gives 0 s and -1 ns; the borrow makes that -1 s and
  // 999'999'999 ns, printed as 23:59:59.999999999 on 1969-12-31.
  if (frac < 0) {  // floor for times before 1970
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // The widest unit that divides evenly wins: 250'000'000 gives ".250", 1'500'000 gives
    // ".001500".
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06}", frac / 1'000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339_utc() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  // Exactly `width` ASCII digits.
  auto number = [&](std::size_t width) -> std::optional<int> {
    if (text.size() - pos < width) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos += width;
    return value;
  };
  auto literal = [&](std::string_view options) {
    // A mismatch leaves `pos` where it was, so the optional fraction and the "Z" can be tried
    // without losing input.
    if (pos == text.size() || options.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
  };
  auto yy = number(4);
  if (!yy || !literal("-")) return std::nullopt;
  auto mo = number(2);
  if (!mo || !literal("-")) return std::nullopt;
  auto dd = number(2);
  if (!dd || !literal("Tt")) return std::nullopt;
  auto hh = number(2);
  if (!hh || !literal(":")) return std::nullopt;
  auto mi = number(2);
  if (!mi || !literal(":")) return std::nullopt;
  auto ss = number(2);
  if (!ss) return std::nullopt;
  std::int64_t nanos = 0;
  if (literal(".")) {
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are still consumed but add nothing.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" reads as 25 and takes seven more zeros to
    // become 250'000'000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (!literal("Zz")) {
    if (pos == text.size()) return std::nullopt;
    int sign = text[pos] == '+' ? 1 : text[pos] == '-' ? -1 : 0;
    if (sign == 0) return std::nullopt;
    ++pos;
    auto oh = number(2);
    if (!oh || !literal(":")) return std::nullopt;
    auto om = number(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = sign * (*oh * 60 + *om);
  }
  if (pos != text.size()) return std::nullopt;
  year_month_day date{std::chrono::year(*yy), std::chrono::month(static_cast<unsigned>(*mo)),
                      std::chrono::day(static_cast<unsigned>(*dd))};
  // `ok` knows month lengths and leap years, so 30 February is refused here.
  if (!date.ok() || *hh > 23 || *mi > 59 || *ss > 59) return std::nullopt;
  auto local = sys_days(date).time_since_epoch() + hours(*hh) + minutes(*mi) +
               seconds(*ss) + nanoseconds(nanos);
  // An offset east of UTC is subtracted: 10:30 at +02:00 is 120 minutes ahead, so 08:30 UTC.
  return system_clock::time_point(duration_cast<system_clock::duration>(local) -
                                  minutes(offset_minutes));
}

}  // namespace kivo::base
