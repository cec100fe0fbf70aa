#include "client/message/retry.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/bytes.hpp"

namespace kivo::client {
namespace {

using namespace std::chrono_literals;

TEST(RetryPolicy, TimeoutFor) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    RetryPolicy policy;
    std::uint32_t n;
    std::uint64_t want;
  };
  const Case cases[] = {
      {RetryPolicy::fixed(1000), 0, 1000},
      {RetryPolicy::fixed(1000), 7, 1000},
      {RetryPolicy::exponential(100, 5000), 0, 100},
      {RetryPolicy::exponential(100, 5000), 1, 200},
      {RetryPolicy::exponential(100, 5000), 5, 3200},
      {RetryPolicy::exponential(100, 5000), 6, 5000},  // capped
      {RetryPolicy::exponential(1, kMax), 10, 1024},
      {RetryPolicy::exponential(1, kMax), 11, 1024},  // exponent stops at 10
      {RetryPolicy::exponential(1, kMax), 4000000000u, 1024},
      {RetryPolicy::exponential(kMax / 2, 7), 1, 7},     // fits, then capped
      {RetryPolicy::exponential(kMax / 2 + 1, 9), 1, 9}, // overflows: the cap
      {RetryPolicy::exponential(kMax, kMax), 3, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy.timeout_for(c.n), c.want)
        << "base " << c.policy.base_ms << " n " << c.n;
  }
}

core::frame::PacketHeader header(std::uint32_t session, std::uint32_t seq) {
  core::frame::PacketHeader h;
  h.msg_type = 0x20;
  h.session_id = session;
  h.seq = seq;
  return h;
}

TEST(RetryTracker, ScheduleRetransmitsThenExpires) {
  RetryTracker t(RetryPolicy::exponential(100, 250), 3);
  const auto t0 = MonoClock::time_point{} + 1h;
  t.track(header(5, 1), base::Bytes::copy_from("ab"), t0);

  std::vector<RetryTracker::Retransmit> re;
  std::vector<RetryTracker::Expired> ex;
  // Scan times and the retry count each one should produce (0 = nothing).
  // Waits: 100 after the first send, then 200, 250 (capped).
  const std::pair<std::chrono::milliseconds, std::uint32_t> steps[] = {
      {99ms, 0}, {100ms, 1}, {299ms, 0}, {300ms, 2}, {550ms, 3},
  };
  for (auto [at, count] : steps) {
    re.clear();
    t.scan(t0 + at, re, ex);
    ASSERT_TRUE(ex.empty());
    if (count == 0) {
      EXPECT_TRUE(re.empty()) << at.count();
      continue;
    }
    ASSERT_EQ(re.size(), 1u) << at.count();
    EXPECT_EQ(re[0].retry_count, count);
    EXPECT_EQ(re[0].key, (RetryKey{5, 1}));
    EXPECT_EQ(re[0].header.flags, core::frame::kFlagRetransmission);
    EXPECT_EQ(re[0].payload.as_string_view(), "ab");
  }
  re.clear();
  t.scan(t0 + 799ms, re, ex);
  EXPECT_TRUE(re.empty() && ex.empty());
  t.scan(t0 + 800ms, re, ex);
  EXPECT_TRUE(re.empty());
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].key, (RetryKey{5, 1}));
  EXPECT_EQ(ex[0].elapsed, 800ms);
  EXPECT_TRUE(t.empty());
}

TEST(RetryTracker, RemoveByKeyAndBySeq) {
  RetryTracker t(RetryPolicy::fixed(10), 0);
  const auto t0 = MonoClock::time_point{} + 1h;
  t.track(header(0, 1), {}, t0);
  t.track(header(7, 2), {}, t0);
  t.track(header(8, 2), {}, t0);
  t.track(header(7, 3), {}, t0);
  t.track(header(7, 3), {}, t0);  // replaces
  EXPECT_EQ(t.size(), 4u);
  EXPECT_FALSE(t.remove({7, 1}));
  EXPECT_TRUE(t.remove({0, 1}));
  EXPECT_TRUE(t.remove_seq(2));
  EXPECT_FALSE(t.remove_seq(2));
  EXPECT_EQ(t.size(), 1u);

  // max_retries 0: the first due scan expires it.
  std::vector<RetryTracker::Retransmit> re;
  std::vector<RetryTracker::Expired> ex;
  t.scan(t0 + 10ms, re, ex);
  EXPECT_TRUE(re.empty());
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].key, (RetryKey{7, 3}));
}

}  // namespace
}  // namespace kivo::client
