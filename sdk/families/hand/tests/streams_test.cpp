// Streams of the first hand's backend on the simulated bus: subscribe, the
// three reader threads and their ends.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/families/hand/handler.hpp"
#include "sdk/families/hand/tests/hand_fixture.hpp"

namespace kivo::sdk::families::hand::testing {
namespace {

using core::schema::TactileGloveFrame;
using core::schema::TactileGloveStatus;
using client::stream::StreamReceiver;
using namespace std::chrono_literals;

// A limit, not a delay: a wait ends as soon as its item arrives, so a long limit costs time only
// when a test is failing.
constexpr auto kWait = 10s;

/// The next item of `rx` decoded as T, skipping over a lag; `lost` adds up
/// the frames skipped, so a slowed test can still check a frame's seq.
template <class T>
std::optional<T> next(StreamReceiver& rx, std::uint64_t* lost = nullptr) {
  for (;;) {
    auto item = rx.recv_blocking(kWait);
    if (!item) {
      if (item.error().kind() == base::ChannelErrorKind::Lagged) {
        if (lost) *lost += item.error().lagged();
        continue;
      }
      return std::nullopt;
    }
    auto value = core::payload::postcard_decode<T>(item->span());
    if (!value) return std::nullopt;
    return std::move(*value);
  }
}

/// A subscriber's frames as they are handed to it, decoded, looked up by seq.
class FrameLog final : public hub::HubTap {
 public:
  explicit FrameLog(std::uint8_t format) : format_(format) {}
  void on_item(const hub::HubFrame& item) override {
    // Decoded before the lock is taken, so a waiting frame() is not held up by it. An item that
    // does not decode is left out of the log.
    auto decoded = hub::decode_frame<HandJointStates>(item, format_);
    std::lock_guard lock(mutex_);
    if (decoded) frames_.push_back(std::move(*decoded));
    cv_.notify_all();
  }
  void on_closed() noexcept override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  /// The frame numbered `seq`, once one as late as it came (or the end).
  std::optional<HandJointStates> frame(std::uint64_t seq) {
    std::unique_lock lock(mutex_);
    // Relies on seq rising from frame to frame: once the last one is at or past `seq`, the wanted
    // frame is there or will not come. Asked for 7 with 5 as the last, it waits; if 8 follows 5,
    // it returns nullopt.
    cv_.wait_for(lock, kWait, [&] {
      return closed_ || (!frames_.empty() && frames_.back().header.seq >= seq);
    });
    for (const auto& f : frames_) {
      if (f.header.seq == seq) return f;
    }
    return std::nullopt;
  }

 private:
  const std::uint8_t format_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<HandJointStates> frames_;
  bool closed_ = false;
};

class StreamsTest : public HandTest {
 protected:
  sim::SimGlove add_right_glove() {
    return bus().add_glove({.serial = "GLVK-0001", .handedness = 1, .frame_rate_hz = 500.0});
  }
  // Drops the stream id and keeps the receiver, whose lifetime is the subscription. Tests put it
  // in an inner block to choose when the last subscriber leaves.
  static StreamReceiver open(KivoHandComposite& backend, std::string_view path) {
    auto opened = backend.composite_subscribe(path);
    EXPECT_TRUE(opened.has_value()) << path << ": " << text_of(opened);
    return std::move(opened->second);
  }
};

// A stream has one id, so the slashed and the dotted tactile spelling give the same number. The
// joint path has no dotted form.
TEST_F(StreamsTest, SubscribePathsTable) {
  add_first_hand();
  add_right_glove();
  auto device = connected();
  auto backend = composite(device);
  struct Case {
    std::string_view path;
    std::string expected;  // the stream id, or the error
  };
  const std::vector<Case> cases = {
      {"joint/states", "1"},
      {"tactile/status", "2"},
      {"tactile.status", "2"},
      {"tactile/pressure_frame", "3"},
      {"tactile.pressure_frame", "3"},
      {"joint.states", "Operation not supported by backend: SUB not supported for joint.states"},
      {"tactile/device_info",
       "Operation not supported by backend: SUB not supported for tactile/device_info"},
      {"joint/target_position",
       "Operation not supported by backend: SUB not supported for joint/target_position"},
      {"input_voltage", "Operation not supported by backend: SUB not supported for input_voltage"},
  };
  for (const auto& c : cases) {
    auto r = backend->composite_subscribe(c.path);
    EXPECT_EQ(r ? std::to_string(r->first) : r.error().message(), c.expected) << c.path;
  }
  backend->close();
  // After close even the unsupported paths answer "Disconnected", so the closed state is checked
  // before the path.
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(backend->composite_subscribe(c.path)), "Disconnected") << c.path;
  }
}

TEST_F(StreamsTest, JointStatesCarryTheBusPositions) {
  add_first_hand();
  auto device = connected();
  auto first = device.subscribe<HandJointStates>("joint/states");
  ASSERT_TRUE(first.has_value()) << text_of(first);
  auto frame = first->recv_blocking(kWait);
  ASSERT_TRUE(frame.has_value()) << text_of(frame);
  // The count from 0 is checked on the backend's own receiver, which tells
  // how many frames a slowed reader missed.
  EXPECT_EQ(frame->header.frame_id, "");
  ASSERT_EQ(frame->position.size(), 20U);
  // Joint k stands at 0.01 * k on the simulated bus, so a mix-up in the joint order would show.
  for (std::size_t k = 0; k < 20; ++k) EXPECT_DOUBLE_EQ(frame->position[k], 0.01 * k) << k;
  EXPECT_TRUE(frame->velocity.empty());
  EXPECT_TRUE(frame->effort.empty());
  auto again = first->recv_blocking(kWait);
  ASSERT_TRUE(again.has_value());
  EXPECT_GT(again->header.seq, 0U);

  // From here on the first subscriber is handed each frame as it is sent, so
  // it cannot fall behind: every frame the second one reads is among its own.
  auto seen = std::make_shared<FrameLog>(first->payload_format());
  // From here frames go to the log and no longer wait to be read by recv_blocking. This has to
  // happen before the second subscription, or its first frames might be missing from the log.
  first->raw().deliver_to(seen);
  auto second = device.subscribe<HandJointStates>("joint/states");
  ASSERT_TRUE(second.has_value());
  for (int i = 0; i < 3; ++i) {
    auto joined = second->recv_blocking(kWait);
    ASSERT_TRUE(joined.has_value()) << text_of(joined);
    auto same = seen->frame(joined->header.seq);
    ASSERT_TRUE(same) << "the first subscriber has no frame " << joined->header.seq;
    EXPECT_EQ(*same, *joined);
  }
  // Two subscribers share one reader thread. The name is the first 15 characters of
  // kivo_hand_state_stream, the most that Linux keeps of a thread name.
  EXPECT_EQ(threads_named("kivo_hand_state").size(), 1U);
}

// Follows the controller that joint/states opens for itself: it stays through a short gap between
// subscribers and goes when the idle thread ends. With a program's controller already open, the
// stream uses that one and leaves it attached.
TEST_F(StreamsTest, TheImplicitControllerGoesWithItsThread) {
  auto hand = add_first_hand();
  auto device = connected();
  auto backend = composite(device);
  std::chrono::steady_clock::time_point left;  // just before the receiver goes
  {
    auto rx = open(*backend, "joint/states");
    std::uint64_t lost = 0;
    // The assertion takes `lost` by reference, so the comparison sees the value next() has just
    // filled in. Equality means that the count began at 0, however many frames were missed.
    ASSERT_EQ(next<HandJointStates>(rx, &lost)->header.seq, lost);
    EXPECT_TRUE(hand.controller_attached());
    left = std::chrono::steady_clock::now();
  }
  {
    // Back well within half a second: the same thread, its counter going on.
    auto rx = open(*backend, "joint/states");
    // 400 ms leaves a margin below the half-second linger. It is measured after the subscribe has
    // returned, so the subscribe itself came earlier still.
    const bool in_time = std::chrono::steady_clock::now() - left < std::chrono::milliseconds(400);
    const auto seq = next<HandJointStates>(rx)->header.seq;
    if (in_time) {  // a stalled test may come back after the linger
      EXPECT_GT(seq, 0U);
    }
  }
  ASSERT_TRUE(kivo::testing::eventually([&] { return !backend->state_stream_running(); }));
  // The thread gives the controller back right after it clears its flag.
  EXPECT_TRUE(kivo::testing::eventually([&] { return !hand.controller_attached(); }))
      << "released when its thread stopped";

  // A program's controller, opened first, is read through and outlives the stream.
  auto own = backend->create_realtime_controller(true, 5.0);
  ASSERT_TRUE(own.has_value()) << text_of(own);
  {
    auto rx = open(*backend, "joint/states");
    std::uint64_t lost = 0;
    EXPECT_EQ(next<HandJointStates>(rx, &lost)->header.seq, lost) << "a new thread counts from 0";
  }
  ASSERT_TRUE(kivo::testing::eventually([&] { return !backend->state_stream_running(); }));
  // The stream's thread has ended, but the program still has its share, so the controller must
  // stay attached.
  EXPECT_TRUE(hand.controller_attached());
  backend->release_realtime_controller(std::move(*own));
  // Whichever of the program and the ending thread gives it back last detaches it.
  EXPECT_TRUE(kivo::testing::eventually([&] { return !hand.controller_attached(); }));
}

// The program asks for its own controller right after its last joint-states
// subscriber left: the idle thread gives the implicit one back at once
// instead of refusing the program for the half second it would linger.
TEST_F(StreamsTest, AControllerRightAfterTheLastSubscriberLeftIsNotRefused) {
  auto hand = add_first_hand();
  auto device = connected();
  auto backend = composite(device);
  std::chrono::steady_clock::time_point left;  // just before the receiver goes
  {
    auto rx = open(*backend, "joint/states");
    ASSERT_TRUE(next<HandJointStates>(rx).has_value());
    left = std::chrono::steady_clock::now();
  }
  // Read before the clock below: if the clock then still shows less than 400 ms, this value was
  // surely taken within the linger too.
  const bool running = backend->state_stream_running();
  // Past the half-second linger the thread may have ended on its own.
  if (std::chrono::steady_clock::now() - left < std::chrono::milliseconds(400)) {
    ASSERT_TRUE(running);
  }
  // 5 Hz differs from the implicit 1000 Hz, so this succeeds only if the lingering thread gives
  // its controller up first.
  auto own = backend->create_realtime_controller(true, 5.0);
  ASSERT_TRUE(own.has_value()) << text_of(own);
  // Checked without waiting: the thread must have stopped by the time the create returns.
  EXPECT_FALSE(backend->state_stream_running());
  EXPECT_TRUE(hand.controller_attached());
  backend->release_realtime_controller(std::move(*own));
  // No stream thread holds a share any more, so the release detaches at once and needs no wait.
  EXPECT_FALSE(hand.controller_attached());
}

// The hook asks for a controller while the state thread is stopping, at the one moment when the
// thread's share is about to go and the program's has just been handed out. The controller has to
// survive in both places that refer to it, the one that filters targets and the one that
// create_realtime_controller checks.
TEST_F(StreamsTest, AControllerHandedOutDuringTheStopStaysInBothSlots) {
  auto hand = add_first_hand();
  auto device = connected();
  auto backend = composite(device);
  std::shared_ptr<native::RealtimeController> program;
  std::atomic<bool> handed_out{false};
  backend->set_test_hooks({.state_stopping = [&] {
    // exchange lets the first stop through and no later one, so the program gets a single share.
    if (handed_out.exchange(true)) return;
    // Asks for the implicit cutoff, 1000 Hz, so that the strict request matches the active
    // controller and shares it.
    auto c = backend->create_realtime_controller(true, kImplicitCutoffHz);
    if (c) program = std::move(*c);
  }});
  {
    auto rx = open(*backend, "joint/states");
    ASSERT_TRUE(next<HandJointStates>(rx).has_value());
  }
  // handed_out is set before `program` is assigned, so it does not prove by itself that the
  // pointer is there. The running flag must be clear as well, which happens after the hook.
  ASSERT_TRUE(kivo::testing::eventually(
      [&] { return handed_out.load() && !backend->state_stream_running(); }));
  ASSERT_NE(program, nullptr);
  EXPECT_TRUE(hand.controller_attached());
  ASSERT_TRUE(device.set("joint/target_position", HandJointCommand{0, ramp(20), {}, {}}));
  EXPECT_TRUE(hand.target_writes().empty()) << "targets still go through its filter";
  EXPECT_NE(text_of(backend->create_realtime_controller(true, 5.0)).find("already active at 1000 Hz"),
            std::string::npos)
      << "the backend's slot still holds it";
}

// A program's releases (what the Python controller handle does) racing the
// state thread's starts and stops: holders are counted and released in one
// step, so the hand never has a second controller attached over the first
// (the stand-in refuses that attach, which would fail a create here).
TEST_F(StreamsTest, ReleasesRacingStateStreamStartsNeverLeaveTwoControllers) {
  auto hand = add_first_hand();
  auto device = connected();
  auto backend = composite(device);
  std::atomic<bool> stop{false};
  std::atomic<int> failed_subscribes{0};
  // Drops each receiver as soon as it gets it, so the state thread is started, left idle and
  // started again while the main thread creates and releases.
  std::thread streams([&] {
    while (!stop.load()) {
      // Dropped at once: the thread starts, takes the controller and stops again.
      if (!backend->composite_subscribe("joint/states")) ++failed_subscribes;
    }
  });
  for (int i = 0; i < 300; ++i) {
    // The cutoff equals the implicit one, so sharing with the stream is allowed and a failure here
    // can only come from the race itself.
    auto c = backend->create_realtime_controller(true, kImplicitCutoffHz);
    ASSERT_TRUE(c.has_value()) << "round " << i << ": " << text_of(c);
    backend->release_realtime_controller(std::move(*c));
  }
  stop = true;
  streams.join();
  EXPECT_EQ(failed_subscribes.load(), 0);
  ASSERT_TRUE(kivo::testing::eventually(
      [&] { return !backend->state_stream_running() && !hand.controller_attached(); }));
  // Equal counts mean that no attach was left without its detach. The check below rules out that
  // both are 0.
  EXPECT_EQ(hand.controller_attaches(), hand.controller_detaches());
  EXPECT_GT(hand.controller_attaches(), 0U);
  EXPECT_EQ(bus().misuse_count(), 0U);
}

// A subscriber that arrives while the thread is stopping finds it still marked as running and so
// starts none. The stopping side must notice the new receiver, or it would wait for frames that no
// thread sends.
TEST_F(StreamsTest, ASubscribeDuringTheStopStillGetsFrames) {
  add_first_hand();
  auto device = connected();
  auto backend = composite(device);
  std::optional<StreamReceiver> late;
  std::atomic<bool> arrived{false};
  backend->set_test_hooks({.state_stopping = [&] {
    if (arrived.load()) return;
    // The flag is still set: this subscribe starts nothing itself.
    auto r = backend->composite_subscribe("joint/states");
    if (r) late.emplace(std::move(r->second));
    // Set after `late` has been filled, so once the test sees it, it can read `late` without a
    // lock.
    arrived.store(true);
  }});
  {
    auto rx = open(*backend, "joint/states");
    ASSERT_TRUE(next<HandJointStates>(rx).has_value());
  }
  ASSERT_TRUE(kivo::testing::eventually([&] { return arrived.load(); }));
  ASSERT_TRUE(late.has_value());
  auto frame = next<HandJointStates>(*late);
  ASSERT_TRUE(frame.has_value()) << "a thread serves the late receiver";
  EXPECT_TRUE(backend->state_stream_running());
}

// Frames are read far more often than once a second, so a lasting failure would flood the log if
// each failed read were reported.
TEST_F(StreamsTest, ALastingReadFailureWarnsAtMostOncePerSecond) {
  auto hand = add_first_hand({.usb_serial = "KH-1", .compatibility_mode = true});
  auto device = connected();
  auto backend = composite(device);
  auto rx = open(*backend, "joint/states");
  ASSERT_TRUE(next<HandJointStates>(rx).has_value());

  kivo::log::ScopedCapture capture("warn");
  // A compatibility-mode hand reads positions through its handler, which fails
  // while the transport does.
  hand.set_transport_error("cable pulled");
  // Holds the failure for at least 100 ms, long enough for many failed reads, and for as long as
  // it takes the first warning to arrive.
  const auto until = std::chrono::steady_clock::now() + 100ms;
  ASSERT_TRUE(kivo::testing::eventually([&] {
    return std::chrono::steady_clock::now() >= until && !capture.records().empty();
  }));
  hand.set_transport_error("");
  const auto failures = capture.find("kivo_hand joint/states realtime read failed: ");
  ASSERT_GE(failures.size(), 1U);
  // One warning is the normal case; a second is allowed because a slow run can keep the failure up
  // past the one-second limit.
  EXPECT_LE(failures.size(), 2U);
  EXPECT_EQ(failures[0].message,
            "kivo_hand joint/states realtime read failed: USB I/O error: cable pulled");
  EXPECT_EQ(failures[0].target, kHandlerTarget);
  // The thread outlives the failure: the same receiver gets frames again without a new subscribe.
  EXPECT_TRUE(next<HandJointStates>(rx).has_value()) << "frames come back";
}

// Makes each of the three reader threads fail to start in turn. The subscribe must report it, log
// it once, and undo what it had set up.
TEST_F(StreamsTest, ThreadsThatCannotStart) {
  auto hand = add_first_hand();
  auto glove = add_right_glove();
  auto device = connected();
  auto backend = composite(device);
  std::string refused;
  // Captures `refused` by reference, so the loop picks the next thread to fail by assigning the
  // name, without setting the hook again.
  backend->set_test_hooks({.spawn_error = [&](std::string_view name) -> std::optional<std::error_code> {
    if (name != refused) return std::nullopt;
    return std::error_code(EAGAIN, std::generic_category());
  }});
  const std::string why = std::error_code(EAGAIN, std::generic_category()).message();
  for (std::string_view thread : {"kivo_hand_state_stream", "kivo_hand_tactile_drain",
                                  "kivo_hand_tactile_status"}) {
    refused = thread;
    const std::string path = thread == "kivo_hand_state_stream"   ? "joint/states"
                             : thread == "kivo_hand_tactile_drain" ? "tactile/pressure_frame"
                                                                   : "tactile/status";
    // New for each thread, so the count of one belongs to this failure alone.
    kivo::log::ScopedCapture capture("error");
    EXPECT_EQ(text_of(backend->composite_subscribe(path)),
              fmt::format("Protocol error: failed to spawn {}: {}", thread, why));
    EXPECT_EQ(capture.find(fmt::format("failed to spawn {}: {}", thread, why),
                           std::string(kHandlerTarget))
                  .size(),
              1U);
  }
  // A flag left set would make later subscribers believe that a thread serves them. Likewise the
  // controller must be given back and the glove must not be left streaming.
  EXPECT_FALSE(backend->state_stream_running());
  EXPECT_FALSE(backend->tactile_drain_running());
  EXPECT_FALSE(backend->tactile_status_running());
  EXPECT_FALSE(hand.controller_attached());
  EXPECT_FALSE(glove.streaming());
  EXPECT_TRUE(threads_named("kivo_hand_").empty());

  refused.clear();
  for (std::string_view path : {"joint/states", "tactile/pressure_frame", "tactile/status"}) {
    EXPECT_TRUE(backend->composite_subscribe(path).has_value()) << "the next subscribe tries again: " << path;
  }
}

// A backend built directly, not through the manager, has no shared reference to itself for its
// threads and publishers to use. Both streams and the raw publisher must refuse with an error, and
// leave no running flag set.
TEST_F(StreamsTest, ASelfReferenceIsNeeded) {
  add_first_hand();
  add_right_glove();
  auto hand = native::HandSession::open("KH-1");
  auto glove = native::GloveSession::open("GLVK-0001");
  ASSERT_TRUE(hand && glove);
  KivoHandComposite unshared("KH0001", *hand, *glove);
  EXPECT_EQ(text_of(unshared.composite_subscribe("joint/states")),
            "Protocol error: kivo_hand composite arc missing");
  EXPECT_EQ(text_of(unshared.composite_subscribe("tactile/pressure_frame")),
            "Protocol error: tactile stream start: invalid argument: kivo_hand composite arc missing");
  EXPECT_FALSE(unshared.state_stream_running());
  EXPECT_FALSE(unshared.tactile_drain_running());
  EXPECT_EQ(text_of(unshared.open_raw_publisher("joint_command")),
            "Operation not supported by backend: clone_for_publish: arc_self not initialised — "
            "SdkManager::connect_cpp_native must call composite.set_arc_self() after Arc::new");
}

// The status thread must not keep the backend alive: dropping the last reference without close()
// has to end the thread and give up the claim on the hand.
TEST_F(StreamsTest, ABackendDroppedWithoutCloseEndsItsStatusThread) {
  auto bus_hand = add_first_hand();
  auto hand = native::HandSession::open("KH-1");
  ASSERT_TRUE(hand.has_value());
  // The session is moved in and there is no glove, so the test holds no share that could keep the
  // hand claimed. tactile/status works without a glove.
  auto backend = std::make_shared<KivoHandComposite>("KH0001", std::move(*hand), nullptr);
  {
    auto rx = open(*backend, "tactile/status");
    EXPECT_TRUE(
        kivo::testing::eventually([] { return !threads_named("kivo_hand_tacti").empty(); }));
  }
  backend.reset();
  EXPECT_TRUE(kivo::testing::eventually([] { return threads_named("kivo_hand_tacti").empty(); }));
  EXPECT_FALSE(bus_hand.claimed());
}

TEST_F(StreamsTest, TactileStatus) {
  add_first_hand();
  add_right_glove();
  {
    auto device = connected(/*with_tactile=*/false);
    auto backend = composite(device);
    auto rx = open(*backend, "tactile.status");
    // try_recv does not wait, so an item here proves that the status was sent before subscribe
    // returned.
    auto at_once = rx.try_recv();
    ASSERT_TRUE(at_once.has_value()) << "the first status is there when subscribe returns";
    EXPECT_EQ(core::payload::postcard_decode<TactileGloveStatus>(at_once->span()),
              (TactileGloveStatus{0, 0}));
    EXPECT_EQ(next<TactileGloveStatus>(rx), (TactileGloveStatus{0, 0}));
    EXPECT_EQ(text_of(backend->composite_subscribe("tactile/pressure_frame")),
              "Protocol error: tactile_not_present");
    // Ends the connection without a glove, so that the same hand can be connected again below with
    // one.
    ASSERT_TRUE(manager_->disconnect("hand").has_value());
  }
  auto device = connected();
  auto backend = composite(device);
  auto rx = open(*backend, "tactile/status");
  // State 1 with age 0: the glove is attached, but as nobody subscribed to pressure frames, there
  // is no last frame to measure from.
  EXPECT_EQ(next<TactileGloveStatus>(rx), (TactileGloveStatus{1, 0})) << "no frame taken yet";
}

TEST_F(StreamsTest, PressureFrames) {
  add_first_hand();
  auto glove = add_right_glove();
  auto device = connected();
  auto backend = composite(device);
  {
    auto sub = device.subscribe<TactileGloveFrame>("tactile/pressure_frame");
    ASSERT_TRUE(sub.has_value()) << text_of(sub);
    auto frame = sub->recv_blocking(kWait);
    ASSERT_TRUE(frame.has_value()) << text_of(frame);
    EXPECT_EQ(frame->handedness, 1);
    ASSERT_EQ(frame->pressure.size(), 768U);
    for (std::size_t i = 0; i < 768; ++i) {
      // The simulated glove adds the sequence, modulo 64, to 0.01 per index. In frame 65, index
      // 100 holds about 1 + 1 = 2. A changed order of rows or a mix of two frames breaks the
      // pattern.
      ASSERT_EQ(frame->pressure[i],
                static_cast<float>(i) * 0.01f + static_cast<float>(frame->sequence % 64))
          << "row after row, index " << i;
    }
    auto later = sub->recv_blocking(kWait);
    ASSERT_TRUE(later.has_value());
    // Only greater, not one more, since a slow reader may miss frames in between.
    EXPECT_GT(later->sequence, frame->sequence);
    EXPECT_TRUE(glove.streaming());

    auto status = open(*backend, "tactile/status");
    auto s = next<TactileGloveStatus>(status);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->state, 1);
    EXPECT_LT(s->last_frame_age_ms, 5'000U) << "frames were taken";
  }
  // Both subscriptions ended with the block above. The stop happens on another thread, so it is
  // waited for.
  EXPECT_TRUE(kivo::testing::eventually([&] { return !glove.streaming(); }))
      << "the glove stops once nobody listens";
  EXPECT_TRUE(kivo::testing::eventually([&] { return !backend->tactile_drain_running(); }));
}

// A glove that fails to start streaming must not leave the drain marked as running, or the next
// subscribe would start nothing.
TEST_F(StreamsTest, AGloveThatCannotStream) {
  add_first_hand();
  auto glove = add_right_glove();
  auto device = connected();
  auto backend = composite(device);
  glove.inject(sim::GloveOp::StartStreaming, {.kind = sim::Fault::Kind::ConnectionLost});
  EXPECT_EQ(text_of(backend->composite_subscribe("tactile.pressure_frame")),
            "Protocol error: tactile stream start: invalid argument: tactile not attached");
  EXPECT_FALSE(backend->tactile_drain_running());
  // A default fault replaces the one injected above, so the glove can start again.
  glove.inject(sim::GloveOp::StartStreaming, {});
  auto rx = open(*backend, "tactile/pressure_frame");
  EXPECT_TRUE(next<TactileGloveFrame>(rx).has_value()) << "the next subscribe starts it";
}

TEST_F(StreamsTest, ReleasedStreamsNeitherBlockNorLog) {
  add_first_hand();
  auto device = connected();
  std::vector<client::stream::DeviceStream> streams;
  for (int i = 0; i < 200; ++i) {
    auto s = Device::open_stream(*device.client(), "tactile/status");
    ASSERT_TRUE(s.has_value()) << text_of(s);
    streams.push_back(std::move(*s));
  }
  // Begins after the 200 streams are open, so it records what their release logs and not their
  // opening.
  kivo::log::ScopedCapture capture;
  streams.clear();
  // The streamed text is evaluated only if the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(capture.records().empty()) << capture.records().front().message;
}

}  // namespace
}  // namespace kivo::sdk::families::hand::testing
