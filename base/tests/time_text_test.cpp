/*
 * Runs the RFC 3339 reader over accepted and refused texts, then feeds it the writer's output to
 * check that the two agree.
 */
#include "base/time_text.hpp"

#include <gtest/gtest.h>

namespace kivo::base {
namespace {

using namespace std::chrono;

TEST(TimeText, ParseRfc3339) {
  const system_clock::time_point t0 = sys_days(year(2026) / 7 / 21) + hours(8) + minutes(30) + seconds(15);
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> at;
  };
  // An offset is subtracted to reach UTC: 10:30:15+02:00 is 08:30:15, and 03:00:15-05:30 is
  // 08:30:15 as well. A tenth fraction digit is dropped, not rounded, so .1234567899 gives
  // 123456789 ns.
  const Case cases[] = {
      {"2026-07-21T08:30:15+00:00", t0},
      {"2026-07-21T08:30:15Z", t0},
      {"2026-07-21t08:30:15z", t0},
      {"2026-07-21T10:30:15+02:00", t0},
      {"2026-07-21T03:00:15-05:30", t0},
      {"2026-07-21T08:30:15.25+00:00", t0 + milliseconds(250)},
      {"2026-07-21T08:30:15.000000001Z", t0 + nanoseconds(1)},
      {"2026-07-21T08:30:15.1234567899Z", t0 + nanoseconds(123456789)},
      {"2026-07-21 08:30:15Z", std::nullopt},
      {"2026-07-21T08:30:15", std::nullopt},
      {"2026-07-21T08:30:15.Z", std::nullopt},
      {"2026-02-30T08:30:15Z", std::nullopt},
      {"2026-07-21T24:00:00Z", std::nullopt},
      {"2026-07-21T08:30:60Z", std::nullopt},
      {"2026-07-21T08:30:15+0200", std::nullopt},
      {"2026-07-21T08:30:15Z ", std::nullopt},
      {"26-07-21T08:30:15Z", std::nullopt},
      {"", std::nullopt},
  };
  // Both sides are optionals, so a refused text passes only when the parser returns nullopt.
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.at) << c.text;
  // What the writer gives, the reader takes back.
  for (auto t : {t0, t0 + milliseconds(5), t0 + microseconds(7), t0 + nanoseconds(9)}) {
    // These fractions start with zeros. A writer that lost them would turn .005 into .5, and 5 ms
    // would come back as 500 ms.
    EXPECT_EQ(parse_rfc3339(rfc3339_utc(t)), t) << rfc3339_utc(t);
  }
}

}  // namespace
}  // namespace kivo::base
