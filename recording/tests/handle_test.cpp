#include "base/async.hpp"
#include "recording/handle.hpp"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "recording/channel_task.hpp"
#include "recording/recorder.hpp"
#include "recording/tests/fake_opener.hpp"
#include "recording/tests/mcap_check.hpp"

namespace kivo::recording {
namespace {

using ::kivo::testing::eventually;
using testing::check_mcap;
using testing::finished;
using testing::FakeOpener;
using testing::Scripted;
using testing::Step;
using namespace std::chrono_literals;

ChannelConfig global_channel(std::string topic) {
  return {std::move(topic), std::nullopt, std::nullopt, 0, 0x0003, ChannelScope::Global};
}

/// Waits for a status with `state`, through any periodic publications.
bool wait_state(base::watch::Receiver<RecordingStatus>& rx, std::uint8_t state) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (rx.borrow_and_update().state != state) {
    if (std::chrono::steady_clock::now() > end) return false;
    (void)rx.changed_blocking(100ms);
  }
  return true;
}

class HandleTest : public ::testing::Test {
 protected:
  /// A recording of one global channel per script, started on the real encoder.
  RecordingHandle start(const std::string& name, std::vector<std::vector<Step>> scripts) {
    TopicRecorder r;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      auto topic = "c" + std::to_string(i);
      EXPECT_TRUE(r.add_channel(global_channel(topic)));
      opener_.add(topic, std::move(scripts[i]));
    }
    file_ = dir_.path() / name;
    auto h = r.start(file_, opener_, *rt_);
    EXPECT_TRUE(h) << h.error().message();
    return std::move(*h);
  }
  Scripted& channel(std::size_t i) { return opener_.at("c" + std::to_string(i)); }
  RecordingResult<RecordingSummary> stop(RecordingHandle h) {
    auto r = rt_->block_on(std::move(h).stop());
    if (!r) {
      ADD_FAILURE() << "stop did not complete";
      return std::unexpected(RecordingError::not_recording());
    }
    return std::move(*r);
  }

  ::kivo::testing::TempDir dir_{"kivo-handle"};
  std::unique_ptr<base::Runtime> rt_ = base::Runtime::multi_thread("handle-test", 2);
  FakeOpener opener_;
  std::filesystem::path file_;
};

TEST_F(HandleTest, PauseResumeShowInTheStatusAndStopMatchesTheFile) {
  auto h = start("p.mcap", {{Step::frame(), Step::frame(), Step::frame()}});
  auto status = h.subscribe_status();
  ASSERT_TRUE(eventually([&] { return channel(0).probe->taken == 3; }));
  ASSERT_TRUE(rt_->block_on(h.pause()).value());
  ASSERT_TRUE(rt_->block_on(h.pause()).value());
  ASSERT_TRUE(wait_state(status, 1));
  // A late subscription finds the latest value waiting.
  auto late = h.subscribe_status();
  EXPECT_TRUE(late.has_changed().value());
  EXPECT_EQ(late.borrow().state, 1);
  ASSERT_TRUE(rt_->block_on(h.resume()).value());
  ASSERT_TRUE(wait_state(status, 0));
  ASSERT_TRUE(channel(0).steps->try_send(Step::frame()));
  ASSERT_TRUE(channel(0).steps->try_send(Step::end()));
  ASSERT_TRUE(eventually([&] { return channel(0).probe->destroyed.load(); }));

  auto summary = stop(std::move(h));
  ASSERT_TRUE(summary) << summary.error().message();
  auto out = check_mcap(file_);
  EXPECT_EQ(summary->total_frames, out["messages"].size());
  EXPECT_EQ(summary->file_size, std::filesystem::file_size(file_));
  EXPECT_GE(summary->total_frames, 1u);  // the frame after the resume
}

TEST_F(HandleTest, TheFirstFailedChannelTaskWinsThoughTheFileIsComplete) {
  const std::vector<Step> ten_errors(10, Step::error("Deserialization error: x"));
  auto h = start("f.mcap", {{Step::frame()}, ten_errors, ten_errors});
  for (std::size_t i : {1u, 2u}) {
    ASSERT_TRUE(eventually([&] { return channel(i).probe->destroyed.load(); }));
  }
  log::ScopedCapture cap("kivo_recording::handle=warn");
  auto summary = stop(std::move(h));
  ASSERT_FALSE(summary);
  auto out = check_mcap(file_);
  EXPECT_TRUE(out["summaryCrcOk"].get<bool>());
  const int id1 = out["channels"][1]["id"];
  EXPECT_EQ(summary.error().message(),
            fmt::format("channel recorder error: channel {} exceeded recv error threshold after 10 "
                        "consecutive failures: encode error: Deserialization error: x",
                        id1));
  EXPECT_EQ(cap.find("Channel recorder task reported a permanent failure task_index=1").size(), 1u);
  EXPECT_EQ(cap.find("Channel recorder task reported a permanent failure task_index=2").size(), 1u);
}

TEST_F(HandleTest, AThrowingSourceIsAPanickedChannelTask) {
  auto h = start("t.mcap", {{Step::raise("source broke")}});
  ASSERT_TRUE(eventually([&] { return channel(0).probe->destroyed.load(); }));
  log::ScopedCapture cap("kivo_recording::handle=warn");
  auto summary = stop(std::move(h));
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(),
            "channel recorder error: channel task 0 panicked: source broke");
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].level, log::Level::Warn);
  EXPECT_EQ(cap.records()[0].message,
            "Channel recorder task terminated with panic task_index=0 error=source broke");
  EXPECT_TRUE(check_mcap(file_)["summaryCrcOk"].get<bool>());
}

TEST_F(HandleTest, DroppingAnUnstoppedHandleEndsIdleChannelsAndFinishesTheFile) {
  log::ScopedCapture cap("kivo_recording::encoder=warn");
  {
    auto h = start("d.mcap", {{}});  // a source that never yields
  }
  ASSERT_TRUE(eventually([&] { return channel(0).probe->destroyed.load(); }));
  ASSERT_TRUE(eventually([&] { return finished(file_); }));
  EXPECT_TRUE(check_mcap(file_)["summaryCrcOk"].get<bool>());
  EXPECT_EQ(cap.find("control channel closed unexpectedly").size(), 1u);
}

TEST_F(HandleTest, PauseAndStopOfAHandleWithoutRecording) {
  auto h = start("n.mcap", {{}});
  auto moved = std::move(h);
  EXPECT_EQ(rt_->block_on(h.pause())->error().message(), "not recording");
  EXPECT_EQ(rt_->block_on(std::move(h).stop())->error().message(), "not recording");
  EXPECT_TRUE(stop(std::move(moved)));
}

// --- The stop against encoders that end in every way ---------------------------

using EncoderBody = std::function<asio::awaitable<void>(base::mpsc::Receiver<EncoderCommand>)>;

asio::awaitable<void> throws_at_once(base::mpsc::Receiver<EncoderCommand>) {
  throw std::runtime_error("encoder broke");
  co_return;
}
asio::awaitable<void> throws_on_stop(base::mpsc::Receiver<EncoderCommand> control) {
  (void)co_await control.recv();
  throw std::runtime_error("encoder broke");
}
asio::awaitable<void> returns_on_stop(base::mpsc::Receiver<EncoderCommand> control) {
  (void)co_await control.recv();  // the reply goes unsent
}

TEST_F(HandleTest, StopReportsHowTheEncoderEnded) {
  struct Case {
    std::string name;
    EncoderBody body;
    bool ends_before_stop;
    std::string error;
    std::vector<std::string> records;
  };
  const std::string kNoSend =
      "Failed to send Stop command \u2014 encoder already exited, channel tasks may still be "
      "running";
  const std::vector<Case> cases{
      {"panicked before the stop",
       throws_at_once,
       true,
       "encoder task panicked: encoder broke",
       {kNoSend, "Encoder task panicked before stop command could be sent error=encoder broke"}},
      {"panicked during the stop",
       throws_on_stop,
       false,
       "encoder task panicked: encoder broke",
       {"Encoder task panicked during stop error=encoder broke"}},
      {"ended without a reply",
       returns_on_stop,
       false,
       "not recording",
       {"Encoder task exited without sending stop reply"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted idle;
    base::CancellationToken cancel;
    auto [ftx, frx] = frame_channel(16);
    auto [ctx, crx] = base::mpsc::channel<EncoderCommand>(kControlChannelCapacity);
    std::vector<RecordingHandle::ChannelTask> tasks;
    tasks.push_back(RecordingHandle::ChannelTask::spawn(
        *rt_,
        channel_recorder_task(std::move(idle.source), std::move(ftx),
                              std::make_shared<std::atomic<bool>>(false), cancel.child(), 1)));
    auto encoder = RecordingHandle::EncoderTask::spawn(*rt_, c.body(std::move(crx)));
    const auto encoder_handle = encoder.handle();
    RecordingHandle h({std::move(tasks), ControlSender(std::move(ctx), frx.bell()),
                       base::watch::channel<RecordingStatus>({}).second,
                       base::watch::channel<QualityMetrics>({}).second,
                       base::broadcast::channel<RecordingAlert>(kAlertChannelCapacity).first,
                       cancel, std::move(encoder)});
    if (c.ends_before_stop) {
      ASSERT_TRUE(encoder_handle.join(10s));
    }
    log::ScopedCapture cap("kivo_recording::handle=error");
    auto r = stop(std::move(h));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    std::vector<std::string> records;
    for (const auto& rec : cap.records()) records.push_back(rec.message);
    EXPECT_EQ(records, c.records);
    EXPECT_TRUE(idle.probe->destroyed) << "the channel task was joined";
  }
}

TEST_F(HandleTest, StopAfterTheEncoderFinishedIsNotRecording) {
  // The real encoder, told to stop by a second sender before the handle's stop.
  auto enc = McapEncoder::create(dir_.path() / "e.mcap", Compression::Lz4, 4096);
  ASSERT_TRUE(enc);
  const std::string schema = R"({"type":"object"})";
  auto id = enc->ensure_channel(
      "c0", {reinterpret_cast<const std::uint8_t*>(schema.data()), schema.size()});
  ASSERT_TRUE(id);
  Scripted idle;
  base::CancellationToken cancel;
  auto [ftx, frx] = frame_channel(kFrameChannelCapacity);
  auto [ctx_queue, crx] = base::mpsc::channel<EncoderCommand>(kControlChannelCapacity);
  ControlSender ctx(std::move(ctx_queue), frx.bell());
  auto [stx, srx] = base::watch::channel<RecordingStatus>({});
  auto [mtx, mrx] = base::watch::channel<QualityMetrics>({});
  auto [atx, arx] = base::broadcast::channel<RecordingAlert>(kAlertChannelCapacity);
  auto paused = std::make_shared<std::atomic<bool>>(false);
  std::vector<RecordingHandle::ChannelTask> tasks;
  tasks.push_back(RecordingHandle::ChannelTask::spawn(
      *rt_,
      channel_recorder_task(std::move(idle.source), std::move(ftx), paused, cancel.child(), *id)));
  auto encoder = RecordingHandle::EncoderTask::spawn(
      *rt_, encoder_task(EncoderTaskArgs{std::move(*enc),
                                         std::move(frx),
                                         std::move(crx),
                                         std::move(stx),
                                         std::move(mtx),
                                         atx,
                                         {{*id, "c0", 0}},
                                         paused,
                                         &SystemClock::instance(),
                                         nullptr,
                                         std::nullopt}));
  auto early_stop = ctx;
  const auto encoder_handle = encoder.handle();
  RecordingHandle h({std::move(tasks), std::move(ctx), std::move(srx), std::move(mrx),
                     std::move(atx), cancel, std::move(encoder)});
  auto [reply_tx, reply_rx] = base::oneshot::channel<RecordingResult<RecordingSummary>>();
  ASSERT_TRUE(
      early_stop.send_blocking(EncoderCommand{EncoderCommand::Kind::Stop, std::move(reply_tx)}));
  ASSERT_TRUE(reply_rx.recv_blocking(10s).value());
  ASSERT_TRUE(encoder_handle.join(10s));  // its receiver is gone too

  log::ScopedCapture cap("kivo_recording::handle=error");
  auto r = stop(std::move(h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not recording");
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].message,
            "Failed to send Stop command \u2014 encoder already exited, channel tasks may still be "
            "running");
  EXPECT_TRUE(idle.probe->destroyed);
}

}  // namespace
}  // namespace kivo::recording
