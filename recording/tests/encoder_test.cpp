#include "base/async.hpp"
#include "recording/encoder.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "recording/tests/mcap_check.hpp"

namespace kivo::recording {
namespace {

using namespace std::chrono_literals;
using Kind = EncoderCommand::Kind;

constexpr std::string_view kSchema = R"({"type":"object"})";

class ManualClock final : public Clock {
 public:
  std::uint64_t wall_ns() const override { return 1'700'000'000'000'000'000; }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_ns_.load()));
  }
  void advance(std::chrono::nanoseconds d) { mono_ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> mono_ns_{0};
};

/// Ticks only when the test sends one.
class ManualTicks final : public TickSource {
 public:
  explicit ManualTicks(base::mpsc::Receiver<int> rx) : rx_(std::move(rx)) {}
  bool take_due() override {
    if (pending_) {
      pending_ = false;
      return true;
    }
    return rx_.try_recv().has_value();
  }
  asio::awaitable<void> wait() override {
    // A tick that wakes the task is taken by the next take_due.
    auto r = co_await rx_.recv();
    if (r) pending_ = true;
    if (!r) co_await base::sleep_for(24h);
  }

 private:
  base::mpsc::Receiver<int> rx_;
  bool pending_ = false;
};

using kivo::testing::eventually;

class EncoderTaskTest : public testing::TempDirTest {
 protected:
  struct Rig {
    std::optional<FrameSender> frames;
    std::optional<ControlSender> control;
    std::optional<base::watch::Receiver<RecordingStatus>> status;
    std::optional<base::watch::Receiver<QualityMetrics>> metrics;
    std::optional<base::mpsc::Sender<int>> ticks;
    std::optional<base::broadcast::Receiver<RecordingAlert>> alerts;
    std::shared_ptr<std::atomic<bool>> paused;
    std::vector<std::uint16_t> ids;
    std::filesystem::path path;
    std::optional<EncoderTaskArgs> args;
  };

  Rig make(const std::filesystem::path& path, int channels = 2,
           std::uint64_t chunk_size = 64 * 1024) {
    auto enc = McapEncoder::create(path, Compression::Lz4, chunk_size, clock_);
    EXPECT_TRUE(enc);
    Rig rig;
    rig.path = path;
    std::vector<EncoderState::Channel> chs;
    for (int i = 0; i < channels; ++i) {
      auto topic = "t" + std::to_string(i);
      auto id = enc->ensure_channel(topic, {reinterpret_cast<const std::uint8_t*>(kSchema.data()),
                                            kSchema.size()});
      rig.ids.push_back(*id);
      chs.push_back({*id, topic, 0});
    }
    auto [ftx, frx] = frame_channel(4096);
    auto [ctx, crx] = base::mpsc::channel<EncoderCommand>(8);
    auto [stx, srx] = base::watch::channel<RecordingStatus>(RecordingStatus{});
    auto [mtx, mrx] = base::watch::channel<QualityMetrics>(QualityMetrics{});
    auto [atx, arx] = base::broadcast::channel<RecordingAlert>(64);
    auto [ttx, trx] = base::mpsc::channel<int>(16);
    rig.frames.emplace(std::move(ftx));
    rig.control.emplace(std::move(ctx), frx.bell());
    rig.status = std::move(srx);
    rig.metrics = std::move(mrx);
    rig.ticks = std::move(ttx);
    rig.alerts = std::move(arx);
    rig.paused = std::make_shared<std::atomic<bool>>(false);
    rig.args.emplace(EncoderTaskArgs{std::move(*enc), std::move(frx), std::move(crx), std::move(stx),
                                     std::move(mtx), std::move(atx), chs, rig.paused, &clock_,
                                     std::make_unique<ManualTicks>(std::move(trx)), {}});
    return rig;
  }

  static RecordedFrame frame(std::uint16_t id, std::uint64_t t, std::uint64_t pub = 0) {
    return {id, t, pub ? pub : t, {'{', '}'}};
  }

  /// Spawns the task; returns the stop reply receiver when `stop` is queued.
  base::TaskHandle start(Rig& rig) { return rt_->spawn(encoder_task(std::move(*rig.args))); }

  RecordingResult<RecordingSummary> stop(Rig& rig) {
    auto [tx, rx] = base::oneshot::channel<RecordingResult<RecordingSummary>>();
    EXPECT_TRUE(rig.control->send_blocking(EncoderCommand{Kind::Stop, std::move(tx)}));
    auto r = rx.recv_blocking();
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  ManualClock clock_;
  std::unique_ptr<base::Runtime> rt_ = base::Runtime::multi_thread("enc-test", 2);
};

TEST_F(EncoderTaskTest, PauseDiscardsQueuedFramesAndStopWhilePausedWritesNothing) {
  log::ScopedCapture cap("kivo_recording::encoder=debug");
  auto rig = make(dir_ / "p.mcap");
  ASSERT_TRUE(rig.frames->try_send(frame(rig.ids[0], 10)));
  ASSERT_TRUE(rig.frames->try_send(frame(rig.ids[1], 11)));
  ASSERT_TRUE(rig.control->try_send(EncoderCommand{Kind::Pause, {}}));
  ASSERT_TRUE(rig.control->try_send(EncoderCommand{Kind::Pause, {}}));  // ignored
  auto task = start(rig);
  ASSERT_TRUE(rig.status->changed_blocking(5s));
  auto st = rig.status->borrow();
  EXPECT_EQ(st.state, 1);
  EXPECT_EQ(st.frame_count, 0u);
  ASSERT_TRUE(rig.frames->try_send(frame(rig.ids[0], 12)));
  auto summary = stop(rig);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->total_frames, 0u);
  EXPECT_TRUE(task.join(5s));
  EXPECT_EQ(cap.find("paused: discarded 2 buffered frames").size(), 1u);
  EXPECT_EQ(cap.find("recording paused").size(), 1u);
  EXPECT_TRUE(rig.paused->load());
  EXPECT_EQ(testing::check_mcap(rig.path)["messages"].size(), 0u);
}

TEST_F(EncoderTaskTest, CommandsComeBeforeFramesAndStopWritesWhatIsQueued) {
  log::ScopedCapture cap("kivo_recording::encoder=debug");
  auto rig = make(dir_ / "s.mcap");
  // Log times 2000 then 1000: the file keeps them non-decreasing.
  ASSERT_TRUE(rig.frames->try_send(frame(rig.ids[0], 2000)));
  ASSERT_TRUE(rig.frames->try_send(frame(rig.ids[1], 1000)));
  ASSERT_TRUE(rig.frames->try_send(frame(rig.ids[0], 3000)));
  ASSERT_TRUE(rig.control->try_send(EncoderCommand{Kind::Resume, {}}));  // ignored while running
  auto task = start(rig);
  auto summary = stop(rig);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_TRUE(task.join(5s));
  EXPECT_EQ(cap.find("recording resumed").size(), 0u);
  auto out = testing::check_mcap(rig.path);
  ASSERT_EQ(out["messages"].size(), 3u);
  EXPECT_EQ(summary->total_frames, 3u);
  EXPECT_EQ(summary->file_size, std::filesystem::file_size(rig.path));
  EXPECT_EQ(out["messages"][1]["logTime"], "2000");
  EXPECT_EQ(out["messages"][1]["publishTime"], "1000");
  EXPECT_EQ(out["messages"][2]["logTime"], "3000");
  EXPECT_EQ(summary->quality.total_frames, 3u);
}

TEST_F(EncoderTaskTest, FrameChannelClosedWaitsForStop) {
  log::ScopedCapture cap("kivo_recording::encoder=info");
  auto rig = make(dir_ / "c.mcap");
  ASSERT_TRUE(rig.frames->try_send(frame(rig.ids[0], 5)));
  rig.frames.reset();  // every channel task ended
  auto task = start(rig);
  ASSERT_TRUE(eventually([&] {
    return !cap.find("frame channel closed, waiting for Stop command to finalize").empty();
  }));
  auto summary = stop(rig);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->total_frames, 1u);
  EXPECT_TRUE(task.join(5s));
  EXPECT_EQ(cap.find("frame channel closed, waiting for Stop command to finalize").size(), 1u);
}

TEST_F(EncoderTaskTest, DroppedControlStillLeavesAValidFile) {
  log::ScopedCapture cap("kivo_recording::encoder=warn");
  auto rig = make(dir_ / "d.mcap");
  ASSERT_TRUE(rig.frames->try_send(frame(rig.ids[0], 5)));
  auto task = start(rig);
  ASSERT_TRUE(rig.ticks->try_send(1));
  rig.control.reset();
  EXPECT_TRUE(task.join(5s));
  EXPECT_EQ(cap.find("control channel closed unexpectedly").size(), 1u);
  auto out = testing::check_mcap(rig.path);
  EXPECT_TRUE(out["summaryCrcOk"].get<bool>());
}

TEST_F(EncoderTaskTest, FailedFinishIsRepliedAsFinishError) {
  log::ScopedCapture cap("kivo_recording::encoder=error");
  auto rig = make(dir_ / "f.mcap", 1);
  testing::fill_disk_under(rig.path);
  ASSERT_TRUE(rig.frames->try_send(frame(rig.ids[0], 5)));
  auto task = start(rig);
  auto summary = stop(rig);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(),
            "MCAP finish error: MCAP write error: No space left on device");
  EXPECT_TRUE(task.join(5s));
  EXPECT_EQ(cap.find("MCAP finish error: MCAP write error: ").size(), 1u);
}

// A disk that fills up while recording: the failure shows at once as one
// "write_error" alert and one error line, whether a frame's write or the
// periodic check meets it first; later frames are dropped without a word,
// the status keeps its two states, and the stop returns the failure.
TEST_F(EncoderTaskTest, FullDiskIsReportedOnceAndStopReturnsIt) {
  for (bool by_tick : {true, false}) {
    SCOPED_TRACE(by_tick ? "periodic check" : "frame write");
    log::ScopedCapture cap("kivo_recording=error");
    auto rig = make(dir_ / "full.mcap", 1);
    auto status = *rig.status;
    auto task = start(rig);
    ASSERT_TRUE(rig.frames->try_send(frame(rig.ids[0], 1)));
    ASSERT_TRUE(rig.metrics->changed_blocking(5s));  // the first frame was written

    testing::fill_disk_under(rig.path);
    clock_.advance(1s);
    if (by_tick) {
      ASSERT_TRUE(rig.ticks->try_send(1));
    } else {
      ASSERT_TRUE(rig.frames->try_send(frame(rig.ids[0], 1 + 1'000'000'000)));
    }
    auto alert = rig.alerts->recv_blocking(5s);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->metric, "write_error");
    EXPECT_EQ(alert->current_value, 1.0);
    EXPECT_EQ(alert->threshold, 0.0);
    EXPECT_EQ(alert->message, "MCAP write error: No space left on device");

    for (std::uint64_t t = 3; t < 200; ++t) {
      ASSERT_TRUE(rig.frames->try_send(frame(rig.ids[0], t)));
      if (t % 50 == 0) {
        ASSERT_TRUE(rig.ticks->send_blocking(1));
      }
    }
    clock_.advance(1s);
    ASSERT_TRUE(rig.ticks->send_blocking(1));
    ASSERT_TRUE(status.changed_blocking(5s));
    EXPECT_EQ(status.borrow().state, 0);
    EXPECT_EQ(status.borrow().frame_count, 1u);

    auto summary = stop(rig);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(),
              "MCAP finish error: MCAP write error: No space left on device");
    EXPECT_TRUE(task.join(5s));
    EXPECT_FALSE(rig.alerts->try_recv());
    std::vector<std::string> lines;
    for (auto& r : cap.records()) lines.push_back(r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "MCAP file no longer writable, frames are dropped: MCAP write error: No "
                         "space left on device",
                         "MCAP finish error: MCAP write error: No space left on device"}));
  }
}

TEST_F(EncoderTaskTest, UnknownChannelFrameIsLoggedAndSkipped) {
  log::ScopedCapture cap("kivo_recording::encoder=error");
  auto rig = make(dir_ / "u.mcap");
  ASSERT_TRUE(rig.frames->try_send(frame(77, 5)));
  ASSERT_TRUE(rig.frames->try_send(frame(rig.ids[0], 6)));
  auto task = start(rig);
  // The stop is served only after both frames: wait for the first metrics
  // publication (the known channel's first frame) so they were taken live.
  ASSERT_TRUE(rig.metrics->changed_blocking(5s));
  auto summary = stop(rig);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->total_frames, 1u);
  EXPECT_TRUE(task.join(5s));
  EXPECT_EQ(cap.find("MCAP write error: MCAP write error: unknown channel id 77").size(), 1u);
}

// Frames and ticks arriving together: every frame sent is written. A frame
// taken by a wait that lost its race to a tick used to vanish.
TEST_F(EncoderTaskTest, FramesRacingTicksAreAllWritten) {
  constexpr std::uint64_t kFrames = 100000;
  auto rig = make(dir_ / "r.mcap", 1);
  auto task = start(rig);
  std::atomic<bool> sending{true};
  std::thread ticker([&] {
    while (sending.load()) {
      (void)rig.ticks->try_send(1);
      std::this_thread::yield();
    }
  });
  for (std::uint64_t i = 0; i < kFrames; ++i) {
    // Waits for room, as a sender that never drops would.
    while (!rig.frames->try_send(frame(rig.ids[0], i + 1))) std::this_thread::yield();
    if (i % 4 == 0) std::this_thread::yield();  // let the encoder wait now and then
  }
  sending = false;
  ticker.join();
  auto summary = stop(rig);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->total_frames, kFrames);
  EXPECT_TRUE(task.join(5s));
}

}  // namespace
}  // namespace kivo::recording
