/*
 * Runs the channel recorder task against scripted sources and checks how it ends, what it queues
 * and what it logs. Most tests go through run_to_end, which builds a runtime, plays a script until
 * the task ends and collects the outcome in a Run. The last two tests build the task by hand,
 * because one needs the escaped exception and the other must send a frame and cancel while the
 * task is running. Many cases repeat for several ways of handing frames over, which must give the
 * same outcome.
 */
#include "base/async.hpp"
#include "recording/channel_task.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "recording/recorder.hpp"
#include "recording/recording_task.hpp"
#include "recording/tests/scripted_source.hpp"

namespace kivo::recording {
namespace {

using testing::Scripted;
using testing::Step;

// The expected error text in the table spells this id out as "channel 7", so the two change
// together.
constexpr std::uint16_t kChannel = 7;

/// A wall clock before 1970, as the clock reports it.
class EpochClock final : public Clock {
 public:
  std::uint64_t wall_ns() const override { return 0; }
  std::chrono::steady_clock::time_point monotonic() const override { return {}; }
};

std::vector<Step> repeat(std::size_t n, const Step& step) { return std::vector<Step>(n, step); }
// Joins scripts, so a case can read as nine errors, then a frame, then nine errors.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// The messages of the recorder's records, without their fields.
std::vector<std::string> recorder_messages(const log::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) {
    if (r.target != "kivo_recording::recorder") continue;
    auto fields = r.message.find(" channel_id=");
    // Without a channel_id field, find gives npos and substr keeps the whole message.
    out.push_back(r.message.substr(0, fields));
  }
  return out;
}

// What is left to check after the task ended: its result, the frames still queued, the log
// messages and the source's probe.
struct Run {
  RecordingResult<void> result;
  std::vector<RecordedFrame> queued;
  std::vector<std::string> messages;
  int taken = 0;
  bool source_released = false;
};

struct Conditions {
  /// How the source hands its frames over.
  testing::Hand hand = testing::Hand::Ready;
  bool paused = false;
  bool stop_first = false;
  bool frame_channel_closed = false;
  const Clock* clock = &SystemClock::instance();
};

Run run_to_end(std::vector<Step> script, Conditions setup) {
  auto rt = base::Runtime::multi_thread("chan-test", 2);
  // Installed before the task is spawned so that its first records are captured too.
  log::ScopedCapture cap("kivo_recording::recorder=debug");
  Scripted src(std::move(script), setup.hand);
  src.steps.reset();  // the source ends after its script
  auto [tx, rx] = frame_channel(kFrameChannelCapacity);
  // Held in an optional so that a case can destroy the receiver, which closes the frame channel
  // before the task starts.
  std::optional<FrameReceiver> frames(std::move(rx));
  if (setup.frame_channel_closed) frames.reset();
  base::CancellationToken stop;
  // Cancelled before the spawn, so the task meets the stop request and a ready frame together.
  if (setup.stop_first) stop.cancel();
  auto paused = std::make_shared<std::atomic<bool>>(setup.paused);
  auto task = RecordingTask<RecordingResult<void>>::spawn(
      *rt, channel_recorder_task(std::move(src.source), std::move(tx), paused, stop.child(),
                                 kChannel, setup.clock));
  // When wait returns, the body's frame is gone. The queue, the messages and the probe are read
  // only after this, so they no longer change.
  auto end = rt->block_on(task.wait());
  Run out;
  // Three layers: block_on gave a value, the body returned without throwing, and, as the
  // innermost, the recorder's own result, which may be an error.
  EXPECT_TRUE(end && *end) << "task did not end normally";
  if (end && *end) out.result = std::move(**end);
  // Nothing reads the queue while the task runs, so this drains everything it queued, in order.
  while (frames) {
    auto f = frames->try_recv();
    if (!f) break;
    out.queued.push_back(std::move(*f));
  }
  out.messages = recorder_messages(cap);
  out.taken = src.probe->taken;
  out.source_released = src.probe->destroyed;
  return out;
}

TEST(ChannelRecorderTask, EndsAsTheTableSays) {
  const std::string ten_errors =
      "channel recorder error: channel 7 exceeded recv error threshold after 10 consecutive "
      "failures: encode error: Deserialization error: bad";
  const std::string kStop = "Stop requested, canceling channel recorder";
  const std::string kEnded = "Channel subscription ended";
  const std::string kRecvError = "Subscription recv error";
  // Ten errors log ten records and then one for giving up. The "ended" message is not expected on
  // this path.
  auto ten_error_messages = std::vector<std::string>(10, kRecvError);
  ten_error_messages.push_back("Stopping channel recorder after too many consecutive recv errors");
  struct Case {
    std::string name;
    std::vector<Step> script;
    Conditions setup;
    std::string error;  // empty: success
    std::size_t queued;
    std::vector<std::string> messages;  // empty: not checked
  };
  // The two reset cases contain 18 errors, well over the threshold of ten, but never more than
  // nine in a row, so they must succeed.
  const std::vector<Case> cases{
      {"source ends", {Step::frame(R"({"a":1})"), Step::end()}, {}, "", 1, {kEnded}},
      {"stop wins over a ready frame",
       {Step::frame()},
       {.stop_first = true},
       "",
       0,
       {kStop, kEnded}},
      {"frame channel closed",
       {Step::frame(), Step::frame()},
       {.frame_channel_closed = true},
       "",
       0,
       {"Frame channel closed, stopping channel recorder", kEnded}},
      {"ten errors in a row", repeat(10, Step::error()), {}, ten_errors, 0, ten_error_messages},
      {"a frame resets the count",
       repeat(9, Step::error()) + std::vector{Step::frame()} + repeat(9, Step::error()),
       {},
       "",
       1,
       {}},
      {"a paused frame resets the count and is not queued",
       repeat(9, Step::error()) + std::vector{Step::frame()} + repeat(9, Step::error()),
       {.paused = true},
       "",
       0,
       {}},
  };
  for (const auto& c : cases) {
    // The expectations are the same for each hand, so a difference between the ready, awaited and
    // pushed paths shows up as a failure.
    for (auto hand : {testing::Hand::Ready, testing::Hand::Awaited, testing::Hand::Pushed}) {
      SCOPED_TRACE(c.name + (hand == testing::Hand::Ready     ? ", frames ready"
                             : hand == testing::Hand::Awaited ? ", every frame awaited"
                                                              : ", frames pushed"));
      // Copied because the hand changes with each round while the table stays const.
      auto setup = c.setup;
      setup.hand = hand;
      auto r = run_to_end(c.script, setup);
      if (c.error.empty()) {
        EXPECT_TRUE(r.result) << r.result.error().message();
      } else {
        // ASSERT, since reading error() from a successful result is not allowed.
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error().message(), c.error);
      }
      EXPECT_EQ(r.queued.size(), c.queued);
      if (!c.messages.empty()) {
        EXPECT_EQ(r.messages, c.messages);
      }
      // The source must be released on success and on error alike.
      EXPECT_TRUE(r.source_released);
    }
  }
}

TEST(ChannelRecorderTask, StampsEachQueuedFrameWithOneWallClockReading) {
  for (bool before_epoch : {false, true}) {
    SCOPED_TRACE(before_epoch ? "clock before 1970" : "host clock");
    EpochClock epoch;
    const auto before = SystemClock::instance().wall_ns();
    auto r = run_to_end(
        {Step::frame(R"({"x":[1,2]})")},
        {.clock = before_epoch ? static_cast<const Clock*>(&epoch) : &SystemClock::instance()});
    ASSERT_EQ(r.queued.size(), 1u);
    const auto& f = r.queued[0];
    EXPECT_EQ(f.channel_id, kChannel);
    EXPECT_EQ(f.data, R"({"x":[1,2]})");
    // Equal stamps show one reading: two readings of the host clock could differ.
    EXPECT_EQ(f.publish_time, f.log_time);
    if (before_epoch) {
      // A clock reading of 0 is stored as it is and the frame is still queued.
      EXPECT_EQ(f.log_time, 0u);
    } else {
      EXPECT_GE(f.log_time, before);
    }
  }
}

TEST(ChannelRecorderTask, AStalledEncoderCostsFramesNotWaits) {
  // 4097 frames go into a queue of 4096 that nobody reads until the task ends. One is dropped with
  // one message; a task that waited for room would never finish here.
  auto r = run_to_end(repeat(kFrameChannelCapacity + 1, Step::frame()), {});
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.queued.size(), kFrameChannelCapacity);
  EXPECT_EQ(std::count(r.messages.begin(), r.messages.end(), "FrameBuffer full, frame dropped"), 1);
}

TEST(ChannelRecorderTask, AThrowingSourceEndsTheTaskWithItsException) {
  for (auto hand : {testing::Hand::Ready, testing::Hand::Awaited}) {
    auto rt = base::Runtime::multi_thread("chan-test", 2);
    Scripted src({Step::raise("source broke")}, hand);
    auto [tx, rx] = frame_channel(16);
    base::CancellationToken stop;
    auto task = RecordingTask<RecordingResult<void>>::spawn(
        *rt,
        channel_recorder_task(std::move(src.source), std::move(tx),
                              std::make_shared<std::atomic<bool>>(false), stop.child(), kChannel));
    auto end = rt->block_on(task.wait());
    ASSERT_TRUE(end);
    // The exception appears in the middle layer as its text, not as a RecordingError inside a
    // returned result.
    ASSERT_FALSE(*end);
    EXPECT_EQ(end->error(), "source broke");
    EXPECT_TRUE(src.probe->destroyed);
  }
}

TEST(ChannelRecorderTask, StopWhileWaitingEndsTheTaskAndReleasesTheSource) {
  for (auto hand : {testing::Hand::Ready, testing::Hand::Pushed}) {
    auto rt = base::Runtime::multi_thread("chan-test", 2);
    // The script is empty and steps stays open, unlike in run_to_end, so the source waits instead
    // of ending.
    Scripted src({}, hand);
    auto [tx, rx] = frame_channel(16);
    base::CancellationToken stop;
    auto task = RecordingTask<RecordingResult<void>>::spawn(
        *rt,
        channel_recorder_task(std::move(src.source), std::move(tx),
                              std::make_shared<std::atomic<bool>>(false), stop.child(), kChannel));
    ASSERT_TRUE(src.steps->try_send(Step::frame()));
    // The task is in its loop once the frame is queued.
    ASSERT_TRUE(kivo::testing::eventually([&] { return rx.try_recv().has_value(); }));
    // The only frame has been taken from the queue, so the task has nothing left but to wait when
    // the stop arrives.
    stop.cancel();
    auto end = rt->block_on(task.wait());
    ASSERT_TRUE(end && *end);
    // A stop is a normal end, not an error.
    EXPECT_TRUE(**end);
    EXPECT_TRUE(src.probe->destroyed);
    // Only the one frame was taken from the source; the cancelled wait took no other.
    EXPECT_EQ(src.probe->taken, 1);
  }
}

}  // namespace
}  // namespace kivo::recording
