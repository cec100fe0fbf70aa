#include "base/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kivo::log {
namespace {

struct FilterCase {
  const char* filter;
  const char* target;
  Level level;
  bool passes;
};

TEST(LogFilter, DirectivesTable) {
  const FilterCase cases[] = {
      {"info", "kivo_sdk::device", Level::Info, true},
      {"info", "kivo_sdk::device", Level::Debug, false},
      {"info,kivo_client=debug", "kivo_client::transport::udp", Level::Debug, true},
      {"info,kivo_client=debug", "kivo_client::transport::udp", Level::Trace, false},
      {"info,kivo_client=debug", "kivo_sdk::device", Level::Debug, false},
      {"info,kivo_client=debug,kivo_sdk::subscription_hub=trace", "kivo_sdk::subscription_hub",
       Level::Trace, true},
      {"info,kivo_client=debug,kivo_sdk::subscription_hub=trace", "kivo_sdk::device",
       Level::Trace, false},
      // Longest plain text prefix wins, not the first or a module boundary.
      {"zenoh=warn,zenoh_transport=off", "zenoh_transport::x", Level::Error, false},
      {"zenoh=warn,zenoh_transport=off", "zenoh::net", Level::Warn, true},
      {"zenoh=warn,zenoh_transport=off", "zenoh::net", Level::Info, false},
      {"zenoh=warn", "zenoh_link", Level::Warn, true},
      // No bare level: unmatched targets are dropped.
      {"kivo_client=trace", "kivo_sdk::device", Level::Error, false},
      {"kivo_client=trace", "kivo_client", Level::Trace, true},
      // Empty text counts as "error".
      {"", "anything", Level::Error, true},
      {"", "anything", Level::Warn, false},
      {"off", "anything", Level::Error, false},
      {"trace", "zenoh::net::routing::dispatcher::pubsub", Level::Trace, true},
      {"info,zenoh::net::routing::dispatcher::pubsub=off", "zenoh::net::routing::dispatcher::pubsub",
       Level::Error, false},
      {"WARN", "x", Level::Warn, true},
      {"info,bogus=loud", "bogus", Level::Info, true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    EXPECT_EQ(f.allows(c.target, c.level), c.passes)
        << "filter '" << c.filter << "' target " << c.target << " level "
        << level_word(c.level);
  }
}

TEST(LogFilter, MaxLevelIsHighestDirective) {
  EXPECT_EQ(Filter::parse("info,zenoh=warn").max_level(), Level::Info);
  EXPECT_EQ(Filter::parse("off,x::y=error").max_level(), Level::Error);
  EXPECT_EQ(Filter::parse("warn,kivo=trace").max_level(), Level::Trace);
}

TEST(LogLevel, ParseWords) {
  EXPECT_EQ(parse_level("Warning"), Level::Warn);
  EXPECT_EQ(parse_level("TRACE"), Level::Trace);
  EXPECT_EQ(parse_level(" info"), std::nullopt);
}

TEST(LogCapture, RecordsTargetLevelAndText) {
  ScopedCapture capture("info,kivo_test::quiet=off");
  KIVO_INFO("kivo_test::a", "hello {}", 42);
  KIVO_DEBUG("kivo_test::a", "not captured");
  KIVO_ERROR("kivo_test::quiet", "dropped");
  auto recs = capture.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::Info);
  EXPECT_EQ(recs[0].target, "kivo_test::a");
  EXPECT_EQ(recs[0].message, "hello 42");
}

TEST(LogCapture, DisabledRecordIsNotFormatted) {
  int formatted = 0;
  {
    ScopedCapture capture("error");
    auto arg = [&] {
      ++formatted;
      return 1;
    };
    KIVO_DEBUG("kivo_test", "{}", arg());
    EXPECT_EQ(formatted, 0);
    KIVO_ERROR("kivo_test", "{}", arg());
    EXPECT_EQ(formatted, 1);
  }
}

TEST(LogCapture, ManyThreads) {
  ScopedCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) KIVO_INFO("kivo_test", "t{} i{}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.records().size(), 1600u);
}

}  // namespace
}  // namespace kivo::log
