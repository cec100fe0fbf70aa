#include <gtest/gtest.h>

#include <cmath>

#include "base/log.hpp"
#include "recording/encoder_state.hpp"

namespace kivo::recording {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSec = 1'000'000'000;

class ManualClock final : public Clock {
 public:
  std::uint64_t wall_ns() const override { return wall; }
  std::chrono::steady_clock::time_point monotonic() const override { return mono; }
  bool wall_before_epoch() const override { return before_epoch; }
  void advance(std::uint64_t ns) {
    wall += ns;
    mono += std::chrono::nanoseconds(ns);
  }
  std::uint64_t wall = 1000 * kSec;
  std::chrono::steady_clock::time_point mono{};
  bool before_epoch = false;
};

TEST(QualityTracker, GapCounting) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::vector<std::uint64_t> times_ms;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"first frame", 100, {0}, 0},
      {"no rate never drops", 0, {0, 2000, 2500, 9000}, 0},
      {"15 ms gap is fine", 100, {0, 1000, 1010, 1025}, 0},
      {"200 ms gap counts once", 100, {0, 1000, 1010, 1210}, 1},
      {"gap inside warm-up ignored", 100, {0, 500, 1000}, 0},
      {"gap over 5 s empties the window", 100, {0, 1000, 1010, 7000}, 0},
  };
  for (auto& c : cases) {
    QualityTracker t(c.rate);
    for (auto ms : c.times_ms) t.record(ms * kMs);
    EXPECT_EQ(t.dropped_frames(), c.dropped) << c.name;
    EXPECT_EQ(t.total_frames(), c.times_ms.size()) << c.name;
  }
  // 15.001 ms: counted (threshold 15,000 us, integer microseconds).
  QualityTracker t(100);
  t.record(0);
  t.record(1000 * kMs);
  t.record(1000 * kMs + 15'001'000);
  EXPECT_EQ(t.dropped_frames(), 1u);
  EXPECT_NEAR(t.drop_rate(), 1.0 / 3.0, 1e-12);
}

TEST(QualityTracker, RateAndJitter) {
  QualityTracker one(0);
  one.record(5 * kSec);
  EXPECT_EQ(one.actual_rate_hz(), 0.0);
  EXPECT_EQ(one.jitter_us(), 0.0);

  QualityTracker steady(0);
  for (int i = 0; i <= 150; ++i) steady.record(static_cast<std::uint64_t>(i) * 10 * kMs);
  EXPECT_DOUBLE_EQ(steady.actual_rate_hz(), 100.0);
  EXPECT_EQ(steady.jitter_us(), 0.0);

  QualityTracker warm(0);
  for (int i = 0; i < 50; ++i) warm.record(static_cast<std::uint64_t>(i) * 10 * kMs);
  EXPECT_EQ(warm.actual_rate_hz(), 0.0);  // newest frame < 1 s after the first

  QualityTracker jittery(0);
  for (auto ms : {0, 10, 30}) jittery.record(static_cast<std::uint64_t>(ms) * kMs);
  EXPECT_DOUBLE_EQ(jittery.jitter_us(), 5000.0);  // gaps 10 ms and 20 ms
}

TEST(SyncWindow, Groups) {
  struct Push {
    std::uint16_t channel;
    std::uint64_t t_ms;
  };
  struct Case {
    const char* name;
    unsigned channels;
    std::vector<Push> pushes;
    std::uint64_t groups, complete, last_offset_ms;
  };
  const Case cases[] = {
      {"one channel closes at every frame", 1, {{0, 0}, {0, 5}}, 2, 2, 0},
      {"two channels", 2, {{0, 0}, {1, 3}}, 1, 1, 3},
      {"newest slot wins", 2, {{0, 0}, {0, 5}, {1, 6}}, 1, 1, 1},
      {"unknown channel ignored", 2, {{0, 0}, {7, 3}}, 0, 0, 0},
  };
  for (auto& c : cases) {
    std::map<std::uint16_t, std::uint16_t> index;
    for (std::uint16_t i = 0; i < c.channels; ++i) index[i] = i;
    SyncWindow w(index, c.channels);
    SyncStats s;
    s.min_complete_channels = c.channels;
    for (auto& p : c.pushes) w.push(p.channel, p.t_ms * kMs, s);
    EXPECT_EQ(s.group_count, c.groups) << c.name;
    EXPECT_EQ(s.complete_group_count, c.complete) << c.name;
    EXPECT_EQ(s.last_offset_ns, c.last_offset_ms * kMs) << c.name;
  }
}

TEST(SyncWindow, StaleFlushAndOutOfRange) {
  log::ScopedCapture cap("kivo_recording::sync=warn");
  SyncWindow w({{0, 0}, {1, 1}, {9, 5}}, 2);
  SyncStats s;
  s.min_complete_channels = 2;
  w.push(9, 0, s);
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(cap.find("sync window received out-of-range channel id").size(), 1u);
  w.push(0, 100 * kMs, s);
  w.flush_if_stale(300 * kMs, s);  // exactly 200 ms: not stale yet
  EXPECT_EQ(s.group_count, 0u);
  w.flush_if_stale(std::nullopt, s);  // clock before the epoch
  EXPECT_EQ(s.group_count, 0u);
  w.flush_if_stale(301 * kMs, s);
  EXPECT_EQ(s.group_count, 1u);
  EXPECT_EQ(s.complete_group_count, 0u);
  EXPECT_EQ(s.last_offset_ns, 0u);
}

TEST(Alerts, RuleStates) {
  struct Eval {
    double value;
    std::uint64_t t_ms;
    bool fires;
  };
  struct Case {
    const char* name;
    std::vector<Eval> evals;
  };
  const Case cases[] = {
      {"sustain then cooldown",
       {{0.06, 0, false}, {0.06, 500, false}, {0.06, 1000, true}, {0.06, 2000, false},
        {0.06, 30999, false}, {0.06, 31000, true}}},
      {"equal is no breach", {{0.06, 0, false}, {0.05, 500, false}, {0.06, 1000, false},
                              {0.06, 1999, false}, {0.06, 2000, true}}},
      {"restart waits for cooldown",
       {{0.06, 0, false}, {0.06, 1000, true}, {0.0, 2000, false}, {0.06, 3000, false},
        {0.06, 5000, false}, {0.06, 31000, true}}},
      {"NaN clears", {{0.06, 0, false}, {std::nan(""), 500, false}, {0.06, 1000, false}}},
  };
  for (auto& c : cases) {
    std::vector<RecordingAlert> sent;
    AlertEvaluator ev(AlertEvaluator::default_rules(), [&](const RecordingAlert& a) {
      sent.push_back(a);
      return true;
    });
    for (auto& e : c.evals) {
      auto before = sent.size();
      ev.evaluate({{"frame_drop_rate", e.value}}, e.t_ms * kMs);
      EXPECT_EQ(sent.size() > before, e.fires) << c.name << " at " << e.t_ms;
    }
  }
  std::vector<RecordingAlert> sent;
  AlertEvaluator ev(AlertEvaluator::default_rules(), [&](const RecordingAlert& a) {
    sent.push_back(a);
    return true;
  });
  ev.evaluate({{"frame_drop_rate", 0.06}}, 0);
  ev.evaluate({{"frame_drop_rate", 0.06}}, kSec);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, "frame_drop_rate = 0.0600 exceeded threshold 0.0500");
}

TEST(Alerts, NoReceiverStillCountsAndIsNoFailure) {
  log::ScopedCapture cap("kivo_recording::alert=warn");
  AlertEvaluator ev(AlertEvaluator::default_rules(), [](const RecordingAlert&) { return false; });
  ev.evaluate({{"frame_jitter_us", 6000.0}}, 0);
  ev.evaluate({{"frame_jitter_us", 6000.0}}, kSec);
  EXPECT_EQ(ev.alerts_fired(), 1u);
  EXPECT_TRUE(cap.find("", "kivo_recording::alert").empty());
}

TEST(ChannelStatus, Timeouts) {
  ChannelStatusTracker st;
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {100, 480}, {1000, 300}, {10, 4800}, {5, 5000}, {0, 5000}};
  for (auto [rate, want] : cases) {
    QualityTracker t(rate);
    t.record(0);
    EXPECT_EQ(st.timeout_ms(t), want) << rate;
  }
}

TEST(ChannelStatus, OfflineAndRecovery) {
  ChannelStatusTracker st;
  st.add_channel(1);
  st.add_channel(2);  // never delivers
  QualityTrackers trackers({{1, 100}, {2, 100}});
  EXPECT_FALSE(st.on_frame(9, 0));      // unknown channel
  trackers.record_frame(1, 0);
  EXPECT_TRUE(st.on_frame(1, 0));       // first data
  EXPECT_FALSE(st.mark_silent(trackers, 480 * kMs));  // exactly the timeout
  EXPECT_TRUE(st.mark_silent(trackers, 481 * kMs));
  EXPECT_TRUE(st.find(1)->offline);
  EXPECT_FALSE(st.find(2)->offline);
  EXPECT_FALSE(st.on_frame(1, 481 * kMs));  // not after offline_since
  EXPECT_TRUE(st.on_frame(1, 581 * kMs));
  EXPECT_EQ(st.find(1)->last_downtime_ms, 100u);
}

struct Published {
  std::vector<QualityMetrics> metrics;
  std::vector<RecordingStatus> status;
  std::vector<RecordingAlert> alerts;
};

EncoderState make_state(ManualClock& clock, Published& out, std::vector<EncoderState::Channel> chs) {
  EncoderState::Outputs o;
  o.publish_metrics = [&](const QualityMetrics& m) { out.metrics.push_back(m); };
  o.publish_status = [&](const RecordingStatus& s) { out.status.push_back(s); };
  o.send_alert = [&](const RecordingAlert& a) {
    out.alerts.push_back(a);
    return true;
  };
  return EncoderState(chs, std::move(o), clock);
}

TEST(EncoderState, PublicationsAndSummary) {
  ManualClock clock;
  Published out;
  auto st = make_state(clock, out, {{0, "a", 0}, {1, "b", 0}});
  auto run_start = clock.monotonic();
  st.publish_metrics();  // nothing recorded yet: nothing published
  EXPECT_TRUE(out.metrics.empty());

  auto t0 = clock.wall;
  st.on_written(0, st.frame_time(t0));  // first frame of a channel publishes at once
  ASSERT_EQ(out.metrics.size(), 1u);
  EXPECT_EQ(out.metrics[0].sync_rate, 1.0);
  EXPECT_EQ(out.metrics[0].channels.size(), 1u);
  EXPECT_EQ(out.metrics[0].channels[0].channel_name, "a");
  EXPECT_TRUE(out.status.empty());  // first data publishes metrics, not status

  clock.advance(100 * kMs);
  st.tick(0, run_start, 1);  // < 1 s since last snapshot, no change
  EXPECT_EQ(out.metrics.size(), 1u);
  clock.advance(900 * kMs);
  st.tick(0, run_start, 1);
  EXPECT_EQ(out.metrics.size(), 2u);
  ASSERT_EQ(out.status.size(), 1u);
  EXPECT_EQ(out.status[0].frame_count, 1u);
  EXPECT_DOUBLE_EQ(out.status[0].duration_s, 1.0);

  // Log times never decrease.
  EXPECT_EQ(st.frame_time(t0 - 5), t0);
  st.on_written(1, st.frame_time(t0 + 3 * kMs));
  auto s = st.summary(2.5);
  EXPECT_EQ(s.total_frames, 2u);
  EXPECT_EQ(s.sync_rate, 1.0);
  EXPECT_DOUBLE_EQ(s.max_sync_offset_ms, 3.0);
  EXPECT_EQ(s.duration_s, 2.5);
}

TEST(EncoderState, EmptySummary) {
  ManualClock clock;
  Published out;
  auto st = make_state(clock, out, {{0, "a", 0}});
  auto s = st.summary(0.0);
  EXPECT_EQ(s.total_frames, 0u);
  EXPECT_EQ(s.frame_drop_rate, 0.0);
  EXPECT_EQ(s.sync_rate, 0.0);
}

}  // namespace
}  // namespace kivo::recording
