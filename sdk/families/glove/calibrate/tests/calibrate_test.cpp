#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "core/payload/codec_impl.hpp"
#include "sdk/families/glove/calibrate/entry.hpp"
#include "sdk/families/glove/hand_model.hpp"
#include "sdk/families/registry/registry.hpp"
#include "sdk/hub/descriptors.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/tests/fake_client.hpp"
#include "sdk/user/registry.hpp"
#include "sdk/user/user_operations.hpp"
#include "telvar/tests/calib_recording.hpp"

namespace kivo::sdk::families::glove::calibrate {
namespace {

using executor::ExecuteContext;
using executor::ExecuteFeedback;
using executor::ExecuteOutcome;
using executor::ExecuteTask;
using executor::ExecuteValue;
using executor::ExecuteValues;
using namespace std::chrono_literals;
using core::schema::EmfPoseArray;
using sdk::testing::FakeClient;
using sdk::testing::kGet;
using sdk::testing::kSub;

constexpr std::uint8_t kGlove = kind_code(core::frame::DeviceKind::Glove);

/// Every read moves time on by `step`: the collector's view of time depends
/// only on how often it looked, never on thread timing. Sleeps never end on
/// their own; the collector's own deadline check ends a pose.
class SteppingClock final : public CollectorClock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step.count()) {}
  std::chrono::steady_clock::time_point monotonic() const override {
    const std::int64_t step = step_.load();
    const auto t = at(now_ms_.fetch_add(step) + step);
    reads_.fetch_add(1);
    wake();
    return t;
  }
  asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point) const override {
    co_await never_.cancelled();
  }
  /// Time now without moving it, in ms from the start.
  std::int64_t peek_ms() const { return now_ms_.load(); }
  /// A longer step lets a case reach a distant deadline in fewer frames.
  void set_step(std::chrono::milliseconds step) { step_.store(step.count()); }
  std::uint64_t reads() const { return reads_.load(); }
  /// Blocks until the clock was read `count` times in all, `stop()` holds or
  /// `end` passed: the feeder sleeps while the collector works.
  void wait_for_reads(std::uint64_t count, const std::function<bool()>& stop,
                      std::chrono::steady_clock::time_point end) const {
    std::unique_lock lock(wait_mutex_);
    waker_.wait_until(lock, end, [&] { return reads_.load() >= count || stop(); });
  }
  /// Wakes a waiter whose `stop` condition may now hold.
  void wake() const {
    { std::lock_guard lock(wait_mutex_); }
    waker_.notify_all();
  }

 private:
  static std::chrono::steady_clock::time_point at(std::int64_t ms) {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
  }
  std::atomic<std::int64_t> step_;
  mutable std::atomic<std::int64_t> now_ms_{0};
  mutable std::atomic<std::uint64_t> reads_{0};
  mutable std::mutex wait_mutex_;
  mutable std::condition_variable waker_;
  base::CancellationToken never_;
};

/// Copies of the next frame the relay sends (then back to one).
std::atomic<int> g_burst{0};

/// The emf_poses handler of these tests: passes the device's frames on as they are.
class Relay final : public hub::Handler {
 public:
  void on_value(std::size_t, const hub::HubFrame& value, hub::HandlerOutput& out) override {
    for (int n = std::max(1, g_burst.exchange(0)); n > 0; --n) out.publish(value);
  }
};

SdkResult<std::unique_ptr<hub::Handler>> relay_factory(std::shared_ptr<SdkParamStore>,
                                                       hub::DependencyValues) {
  return std::make_unique<Relay>();
}

struct Report {
  std::string state;
  std::string step;
  std::int64_t at_ms = 0;
  ExecuteFeedback record{"calibrate"};
};

/// Five fingertips; `moved` shifts them all, `roll` turns fingers 1-4.
EmfPoseArray hand(bool moved, float roll_deg, std::uint32_t seq) {
  EmfPoseArray f;
  f.header.seq = seq;
  const double half = roll_deg / 57.29577951308232 / 2.0;
  for (int i = 0; i < 5; ++i) {
    core::schema::EmfPose p;
    p.pose.position = {0.1F + (moved ? 0.2F : 0.0F), 0.01F * static_cast<float>(i), 0.0F};
    if (i > 0) {
      p.pose.orientation = {static_cast<float>(std::sin(half)), 0.0F, 0.0F,
                            static_cast<float>(std::cos(half))};
    } else {
      p.pose.orientation = {0.0F, 0.0F, 0.0F, 1.0F};
    }
    p.confidence = 1.0F;
    f.poses.push_back(p);
  }
  return f;
}

class CalibrateTest : public kivo::testing::TempHomeTest {
 public:
  void SetUp() override {
    TempHomeTest::SetUp();
    families::install_families();
    ASSERT_TRUE(hub::install_handler(kGlove, "emf_poses", &relay_factory));
    auto created = user::create_user("Alice", std::nullopt, std::nullopt);
    ASSERT_TRUE(created) << created.error().message();
    user_id = created->user_id;
    sn = "GLVCAL" + std::to_string(counter_++);
    store = std::make_shared<SdkParamStore>(sn, kGlove, user_id, initial_table);
    client = std::make_shared<FakeClient>(
        sn,
        std::vector<sdk::testing::TableRow>{{"emf_raw_data", 0x0104, 0, kSub, false},
                                             {"emf_calib_data", 0x010A, 0, kGet, false},
                                             {"hand_side", 0x000C, 0, kGet, false}},
        std::uint16_t{1});
    set_hand_side("left");
    client->set_reply("emf_calib_data", std::vector<std::uint8_t>{});
    hub::SubscriptionHub::global()->register_client(sn, kGlove, store, client);
  }
  void TearDown() override {
    hub::SubscriptionHub::global()->unregister_device(sn);
    TempHomeTest::TearDown();
  }

  void set_hand_side(std::string_view side) {
    client->set_reply("hand_side", core::payload::postcard_encode(std::string(side)));
  }
  Device device() const { return Device(sn, client, store, nullptr, true); }

  /// Context whose callback records every report with the clock's time.
  ExecuteContext context(ExecuteValues params = {}) {
    ExecuteContext ctx{device(), std::move(params), cancel, {}};
    ctx.on_feedback = [this](ExecuteFeedback fb) {
      Report r{fb.get_text("state").value_or(""), fb.get_text("step_name").value_or(""),
               clock.peek_ms(), fb};
      {
        std::lock_guard lock(mutex);
        reports.push_back(r);
      }
      if (on_report) on_report(r);
    };
    return ctx;
  }

  std::string last_state() {
    std::lock_guard lock(mutex);
    return reports.empty() ? "" : reports.back().state;
  }
  std::string last_step() {
    std::lock_guard lock(mutex);
    return reports.empty() ? "" : reports.back().step;
  }
  std::vector<Report> all_reports() {
    std::lock_guard lock(mutex);
    return reports;
  }

  /// Feeds one frame once the stream exists, then waits until the collector
  /// looked at the clock again (it took the frame).
  void feed(const EmfPoseArray& frame) { feed_bytes(core::payload::postcard_encode(frame)); }
  void feed_bytes(std::vector<std::uint8_t> bytes) {
    // A case may end the stream while the run reacts to it: then the run ends too.
    ASSERT_TRUE(kivo::testing::eventually(
        [&] { return finished.load() || client->open_streams("emf_raw_data") > 0; }));
    if (finished.load()) return;
    const std::string state = last_state();
    const std::uint64_t reads =
        state == "waiting_stable" || state == "collecting" ? reads_per_held_frame : 1;
    const auto before = clock.reads();
    client->feed("emf_raw_data", base::Bytes(std::move(bytes)));
    // Lockstep with the collector, which looks at the clock once it took the
    // frame; a poll with pauses would make the thousands of frames slow, and a
    // spin would take a core from the collector.
    clock.wait_for_reads(before + reads, [&] { return finished.load(); },
                         std::chrono::steady_clock::now() + 10s);
  }
  /// Clock reads to wait for after each frame fed while the collector waits
  /// for stillness or collects: it reads once before and once after taking a
  /// frame, so waiting for one lets frames queue up ahead of it.
  std::uint64_t reads_per_held_frame = 1;

  /// A wearer who moves while asked to and otherwise holds the pose named
  /// in the last report; `frame_for` may change that.
  using FrameFor =
      std::function<EmfPoseArray(const std::string& state, const std::string& step, std::uint32_t seq)>;
  FrameFor wearer() {
    return [this](const std::string& state, const std::string& step, std::uint32_t seq) {
      const float roll = step == "four_finger_bend_90" ? bend_roll : 0.0F;
      if (state == "waiting_movement" || state.empty()) return hand(seq % 2 == 1, roll, seq);
      return hand(false, roll, seq);
    };
  }
  FrameFor frame_for = wearer();
  /// Roll of the bent fingers: -90 fits a left hand, 90 a right one.
  float bend_roll = -90.0F;

  /// `task` spawned on the test runtime, its outcome once `finished`.
  struct Started {
    base::TaskHandle handle;
    std::shared_ptr<std::optional<SdkResult<ExecuteOutcome>>> result;
  };
  Started start(ExecuteTask task) {
    finished = false;
    auto result = std::make_shared<std::optional<SdkResult<ExecuteOutcome>>>();
    auto handle = rt->spawn([](ExecuteTask t, auto out, std::atomic<bool>* done,
                               const SteppingClock* stepping) -> asio::awaitable<void> {
      out->emplace(co_await std::move(t));
      done->store(true);
      stepping->wake();
    }(std::move(task), result, &finished, &clock));
    return {std::move(handle), std::move(result)};
  }

  /// A new device, store and user for the next case of a table, with no
  /// reports, reaction, cancellation or wearer left from the case before.
  void next_case() {
    on_report = nullptr;
    reports.clear();
    TearDown();
    SetUp();
    cancel = base::CancellationToken();
    clock.set_step(kStep);
    frame_for = wearer();
    other_user.clear();
  }

  /// Runs `task` on the test runtime and plays the wearer until it ends.
  SdkResult<ExecuteOutcome> drive(ExecuteTask task, std::size_t max_frames = 20000) {
    auto [handle, result] = start(std::move(task));
    for (std::uint32_t seq = 0; !finished.load() && seq < max_frames; ++seq) {
      if (client->open_streams("emf_raw_data") == 0) {
        if (kivo::testing::eventually([&] { return finished.load() || client->open_streams("emf_raw_data") > 0; }) && finished.load()) break;
      }
      feed(frame_for(last_state(), last_step(), seq));
    }
    if (!finished.load()) handle.abort();
    (void)handle.join(10s);
    if (!result->has_value()) return std::unexpected(SdkError::internal("run did not finish"));
    return std::move(**result);
  }

  std::int64_t generation() const { return families::glove::hand_models(*store).generation(); }

  static inline int counter_ = 0;
  std::string user_id;
  std::string sn;
  std::shared_ptr<SdkParamStore> store;
  std::shared_ptr<FakeClient> client;
  std::shared_ptr<base::Runtime> rt = base::Runtime::multi_thread("calib-test", 2);
  static constexpr std::chrono::milliseconds kStep{5};
  SteppingClock clock{kStep};
  base::CancellationToken cancel;
  std::mutex mutex;
  std::vector<Report> reports;
  std::function<void(const Report&)> on_report;
  std::atomic<bool> finished{false};
  std::string other_user;
  /// The parameters the store starts with.
  ParamTable initial_table;
};

std::string text_of(const SdkResult<ExecuteOutcome>& r) {
  if (!r) return r.error().message();
  return r->document.value_or("-");
}

CalibrateOptions fake_library(std::string urdf = "<robot name=\"calibrated\"/>") {
  CalibrateOptions o;
  o.library = [urdf](const PoseFrames& frames, bool mirror_y) -> LibraryResult {
    if (frames.size() != 6 || !mirror_y)
      return std::unexpected(failure::LibraryFailed{"unexpected input"});
    return urdf;
  };
  return o;
}

/// One pose collected on its own subscription; the document is the frame count.
ExecuteTask one_pose(ExecuteContext ctx, std::string_view name, const CollectorClock* clock,
                     bool skip_constraints = false) {
  const CalibrationPose* pose = nullptr;
  for (const auto& p : calibration_poses()) {
    if (p.name == name) pose = &p;
  }
  auto sub = ctx.device.subscribe<EmfPoseArray>("emf_poses");
  if (!sub) co_return std::unexpected(std::move(sub.error()));
  StabilityDetector stability = stability_detector();
  auto frames = co_await collect_one_pose(
      PoseCollection{*pose, 0, 1, *sub, stability, ctx, skip_constraints, Handedness::Left, *clock});
  if (!frames) co_return std::unexpected(std::move(frames.error()));
  co_return ExecuteOutcome{"calibrate", std::to_string(frames->size())};
}

TEST_F(CalibrateTest, OnePoseReportsInOrderWithThrottledReports) {
  const auto out = drive(one_pose(context(), "pinch_index", &clock));
  ASSERT_TRUE(out) << out.error().message();
  const auto got = all_reports();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.front().state, "waiting_movement");
  EXPECT_EQ(got.front().record.get_u32("step_total"), 1u);
  EXPECT_EQ(got.back().state, "done");
  EXPECT_EQ(got.back().record.get_u32("frames_collected"), std::stoul(*out->document));
  // Collection starts at once after a hold of 1 s, the rest at least 0.3 s apart.
  std::optional<std::int64_t> hold_started, previous;
  bool collecting = false;
  for (std::size_t i = 1; i + 1 < got.size(); ++i) {
    const auto& r = got[i];
    const bool starts = r.state == "collecting" && !collecting;
    if (r.state == "waiting_stable") {
      if (!hold_started) hold_started = r.at_ms;
      EXPECT_EQ(r.record.get_bool("variance_ok").has_value(), true);
      EXPECT_EQ(r.record.get_f32("hold_target"), 1.0F);
      EXPECT_TRUE(r.record.get_text("diag_metrics_json"));
    }
    if (starts) {
      collecting = true;
      ASSERT_TRUE(hold_started) << i;
      EXPECT_GE(r.at_ms - *hold_started, 1000) << i;
      EXPECT_EQ(r.record.get_f32("collect_elapsed"), 0.0F);
      EXPECT_EQ(r.record.get_bool("variance_ok"), true);
      EXPECT_EQ(r.record.get_bool("constraints_ok"), true);
    } else if (previous) {
      EXPECT_GE(r.at_ms - *previous, 300) << i << " " << r.state;
    }
    previous = r.at_ms;
  }
  EXPECT_TRUE(collecting);
  // The full field list of a report, in the order written.
  std::vector<std::string> names;
  for (const auto& [name, value] : got[1].record.fields) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"step_index", "step_name", "step_total", "state",
                                             "hold_elapsed", "hold_target", "variance_ok",
                                             "constraints_ok", "variance", "variance_target",
                                             "diag_dist", "diag_dist_max", "diag_dist_error",
                                             "diag_metrics_json"}));
}

TEST_F(CalibrateTest, MovementDuringCollectionDiscardsAndNeedsAFreshHold) {
  ::kivo::log::ScopedCapture cap;
  // Strict lockstep: a queue of still frames fed ahead could complete the
  // collection before the moving ones reach it.
  reads_per_held_frame = 2;
  // The hand jumps once collection started and keeps moving until the
  // collector says it waits for stillness again.
  std::atomic<bool> jolting{false};
  std::atomic<bool> jolted{false};
  on_report = [&](const Report& r) {
    if (r.state == "collecting" && !jolted.load()) jolting = true;
    if (r.state == "waiting_stable" && jolting.load()) {
      jolting = false;
      jolted = true;
    }
  };
  auto base = frame_for;
  frame_for = [&, base](const std::string& state, const std::string& step, std::uint32_t seq) {
    if (jolting.load()) return hand(seq % 2 == 1, 0.0F, seq);
    return base(state, step, seq);
  };
  const auto out = drive(one_pose(context(), "pinch_index", &clock));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(cap.find("moved during collection, discarding").size(), 1u);
  EXPECT_TRUE(cap.find("[calibrate] Pose 'pinch_index' moved during collection, discarding ")[0]
                  .message.ends_with(" frames and restarting hold"));
  // Two collection starts, the second a full hold after the first.
  std::vector<std::int64_t> starts;
  std::string before;
  for (const auto& r : all_reports()) {
    if (r.state == "collecting" && r.record.get_f32("collect_elapsed") == 0.0F) starts.push_back(r.at_ms);
  }
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_GE(starts[1] - starts[0], 1000);
}

TEST_F(CalibrateTest, PoseEndings) {
  struct Case {
    const char* name;
    std::function<void(CalibrateTest&)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"never moves",
       [](CalibrateTest& t) {
         t.clock.set_step(500ms);  // the two minutes in fewer frames
         t.frame_for = [](const std::string&, const std::string&, std::uint32_t seq) {
           return hand(false, 0.0F, seq);
         };
       },
       "Execute error [calibrate] (0x4101): Pose 'pinch_index' timed out after 120s"},
      {"a failing sensor",
       [](CalibrateTest& t) {
         t.clock.set_step(500ms);
         auto base = t.frame_for;
         t.frame_for = [base](const std::string& state, const std::string& step, std::uint32_t seq) {
           auto f = base(state, step, seq);
           f.poses[1].pose.position[2] = std::numeric_limits<float>::quiet_NaN();
           return f;
         };
       },
       "Execute error [calibrate] (0x4101): Pose 'pinch_index' timed out after 120s"},
      {"cancelled",
       [](CalibrateTest& t) {
         t.on_report = [&t](const Report& r) {
           if (r.state == "waiting_stable") t.cancel.cancel();
         };
       },
       "Execute error [calibrate] (0x4103): Calibration cancelled by user"},
      {"stream ends",
       [](CalibrateTest& t) {
         t.on_report = [&t](const Report& r) {
           if (r.state == "waiting_stable") t.client->end_streams("emf_raw_data");
         };
       },
       "Execute error [calibrate] (0x4102): EMF data stream closed during pose 'pinch_index'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    c.arrange(*this);
    const auto out = drive(one_pose(context(), "pinch_index", &clock), 40000);
    EXPECT_EQ(text_of(out), c.expected);
    for (const auto& r : all_reports()) EXPECT_NE(r.state, "collecting");
    if (std::string(c.name) != "cancelled" && std::string(c.name) != "stream ends") {
      EXPECT_GE(clock.peek_ms(), 120000);
    }
  }
}

TEST_F(CalibrateTest, AnUndecodableFrameEndsWithItsOwnErrorAndALagIsSurvived) {
  {
    ::kivo::log::ScopedCapture cap;
    const std::vector<std::uint8_t> junk{0xFF, 0xFF};
    auto [handle, result] = start(one_pose(context(), "pinch_index", &clock));
    feed_bytes(junk);
    ASSERT_TRUE(handle.join(10s));
    ASSERT_TRUE(result->has_value());
    const auto expected = hub::decode_frame<EmfPoseArray>(hub::HubFrame(std::vector<std::uint8_t>(junk)), 0);
    ASSERT_FALSE(**result);
    EXPECT_EQ((**result).error(), expected.error());
    EXPECT_EQ(cap.find("[calibrate] Unexpected error during pose 'pinch_index': ").size(), 1u);
  }
  // A subscriber that fell behind hears of it once and goes on.
  ::kivo::log::ScopedCapture cap;
  std::atomic<bool> hold{true};
  reports.clear();
  on_report = [&](const Report& r) {
    if (r.state == "waiting_movement") {
      (void)kivo::testing::eventually([&] { return !hold.load(); });
    }
  };
  auto [handle, result] = start(one_pose(context(), "pinch_index", &clock));
  // The second stream of the test, and the first one gone.
  ASSERT_TRUE(kivo::testing::eventually([&] {
    return client->subscribe_calls("emf_raw_data") == 2 && client->open_streams("emf_raw_data") == 1;
  }));
  ASSERT_TRUE(kivo::testing::eventually([&] { return last_state() == "waiting_movement"; }));
  // One frame sent on far more often than any channel holds.
  g_burst = 5000;
  client->feed("emf_raw_data", base::Bytes(core::payload::postcard_encode(hand(false, 0.0F, 0))));
  ASSERT_TRUE(kivo::testing::eventually([] { return g_burst.load() == 0; }));
  hold = false;
  for (std::uint32_t seq = 1; !finished.load() && seq < 30000; ++seq) {
    feed(frame_for(last_state(), last_step(), seq));
  }
  ASSERT_TRUE(handle.join(10s));
  ASSERT_TRUE(result->has_value());
  ASSERT_TRUE(**result) << (**result).error().message();
  // 5000 copies pass a 1024-frame hub channel: the subscription fell behind,
  // and said so.
  const auto lags = cap.find("Subscription for 'emf_poses' lagged").size() +
                    cap.find("Virtual subscription 'emf_poses' lagged").size();
  EXPECT_GT(lags, 0u);
}

// --- The executor ------------------------------------------------------------------

TEST_F(CalibrateTest, RunStoresTheModelAndRestoresTheDivider) {
  ::kivo::log::ScopedCapture cap;
  // A store that still holds a legacy hand profile.
  TearDown();
  initial_table.emplace("calibration", ParamTable{{"hand_profile", "kivohand"}});
  SetUp();
  ASSERT_TRUE(store->get("calibration.hand_profile"));
  ASSERT_TRUE(store->set("algorithms.emf_poses.rate_divider", 4));
  std::atomic<int> divider_while_collecting{-1};
  on_report = [&](const Report& r) {
    if (r.state == "collecting") {
      divider_while_collecting = static_cast<int>(
          *store->get("algorithms.emf_poses.rate_divider")->as_integer());
    }
  };
  const auto before = generation();
  auto options = fake_library();
  options.clock = &clock;
  ExecuteValues params{{"hand_profile", ExecuteValue::from_text(" kivohand2 ")},
                       {"skip_constraints", ExecuteValue::from_bool(false)}};
  const auto out = drive(run_with(context(std::move(params)), options), 40000);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->operation, "calibrate");
  const auto path = home_ / ".kivo" / "sdk" / "users" / user_id / "models" / "left_hand.urdf";
  const auto info = UserRegistry::find_user(user_id).value();
  const std::string expected =
      R"({"calibrated_urdf":")" + path.string() +
      R"(","frames_per_pose":{)";
  ASSERT_TRUE(out->document->starts_with(expected)) << *out->document;
  EXPECT_NE(out->document->find(R"(},"hand_side":"left","poses_collected":6,"sdk_user":{"created_at":")" +
                                info.created_at + R"(","display_name":"Alice","is_default":false,"updated_at":")" +
                                info.updated_at + R"(","user_id":")" + user_id + "\"}}"),
            std::string::npos)
      << *out->document;
  for (const char* pose : {"flat_open", "four_finger_bend_90", "pinch_index", "pinch_middle",
                           "pinch_pinky", "pinch_ring"}) {
    EXPECT_NE(out->document->find(std::string("\"") + pose + "\":"), std::string::npos) << pose;
  }
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<robot name=\"calibrated\"/>");
  EXPECT_EQ(store->get("hand_model_content"), ParamValue("<robot name=\"calibrated\"/>"));
  EXPECT_FALSE(store->get("calibration.hand_profile"));
  EXPECT_GT(generation(), before);
  EXPECT_EQ(divider_while_collecting.load(), 1);
  EXPECT_EQ(store->get("algorithms.emf_poses.rate_divider"), ParamValue(4));
  EXPECT_EQ(cap.find("[calibrate] hand_profile=\"kivohand2\" is deprecated and ignored").size(), 1u);
  EXPECT_EQ(cap.find("[calibrate] removed legacy hand profile params from user params.").size(), 1u);
  EXPECT_EQ(cap.find("[calibrate] Will collect 6 poses (telvar required: [\"flat_open\", \"pinch_index\", \"pinch_middle\", \"pinch_ring\", \"pinch_pinky\", \"four_finger_bend_90\"])").size(), 1u);
  // The poses in their collection order.
  std::vector<std::string> order;
  for (const auto& r : all_reports()) {
    if (r.state == "done") order.push_back(r.step);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"pinch_index", "pinch_middle", "pinch_ring",
                                             "pinch_pinky", "four_finger_bend_90", "flat_open"}));
  EXPECT_TRUE(kivo::testing::eventually([&] { return client->open_streams("emf_raw_data") == 0; }));
}

// Each failure with its exact text; `arrange` sets it up on the fixture,
// the options or the parameters. `subscribes`: the device stream was opened.
struct FailureCase {
  const char* name;
  std::function<void(CalibrateTest&, CalibrateOptions&, ExecuteValues&)> arrange;
  std::string expected;
  bool subscribes = true;
};

const std::vector<FailureCase> kFailureCases{
    {"default user",
     [](CalibrateTest& t, CalibrateOptions&, ExecuteValues&) {
       ASSERT_TRUE(user::switch_to_default_user(ParamStoreList({t.store})));
       ASSERT_TRUE(t.store->set("algorithms.emf_poses.rate_divider", 4));
     },
     "Execute error [calibrate] (0x4108): Default SDK user cannot run calibrate. Create a user "
     "profile first — e.g. SdkManager.create_user(\"user1\") then switch_user() — and calibrate "
     "again; calibration results are stored per user profile",
     false},
    {"profile of another case",
     [](CalibrateTest&, CalibrateOptions&, ExecuteValues& p) {
       p.insert_or_assign("hand_profile", ExecuteValue::from_text("KivoHand"));
     },
     "Execute error [calibrate] (0x4106): Invalid hand_profile \"KivoHand\"; expected kivohand "
     "or kivohand2"},
    {"profile not a text",
     [](CalibrateTest&, CalibrateOptions&, ExecuteValues& p) {
       p.insert_or_assign("hand_profile", ExecuteValue::from_bool(true));
     },
     "Execute error [calibrate] (0x4107): Invalid hand_profile parameter type; expected string "
     "kivohand or kivohand2"},
    {"hand side upper case",
     [](CalibrateTest& t, CalibrateOptions&, ExecuteValues&) { t.set_hand_side("LEFT"); },
     "Execute error [calibrate] (0x4205): device returned unknown hand_side \"LEFT\"; expected "
     "\"left\" or \"right\". Fix the device-side metadata before retrying calibrate."},
    {"pose table mismatch",
     [](CalibrateTest&, CalibrateOptions& o, ExecuteValues&) {
       o.required_poses = std::vector<std::string>{"flat_open", "Flat_Open"};
     },
     "Execute error [calibrate] (0x4101): kivo_telvar::required_poses() requires poses "
     "[\"Flat_Open\"] that are not defined in SDK CALIBRATION_POSES. Update CALIBRATION_POSES "
     "to match the calibration library revision in use."},
    {"library error",
     [](CalibrateTest&, CalibrateOptions& o, ExecuteValues&) {
       o.library = [](const PoseFrames&, bool) -> LibraryResult {
         return std::unexpected(failure::LibraryFailed{"too few frames"});
       };
     },
     "Execute error [calibrate] (0x4203): Calibration failed: too few frames"},
    {"library throws",
     [](CalibrateTest&, CalibrateOptions& o, ExecuteValues&) {
       o.library = [](const PoseFrames&, bool) -> LibraryResult {
         throw std::runtime_error("solver blew up");
       };
     },
     "Execute error [calibrate] (0x4202): Calibration task panicked: solver blew up"},
    {"user switched",
     [](CalibrateTest& t, CalibrateOptions&, ExecuteValues&) {
       auto other = user::create_user("Bob", std::nullopt, std::nullopt).value();
       t.on_report = [&t, other](const Report& r) {
         if (r.state == "done" && r.step == "flat_open") {
           (void)user::switch_user(other.user_id, ParamStoreList({t.store}));
         }
       };
       t.other_user = other.user_id;
     },
     "Execute error [calibrate] (0x4209): SDK user changed during calibration: Internal error: "
     "SDK user changed during operation: expected '{user}', current '{other}'"},
    {"cancelled mid-pose",
     [](CalibrateTest& t, CalibrateOptions&, ExecuteValues&) {
       t.on_report = [&t](const Report& r) {
         if (r.step == "pinch_middle" && r.state == "waiting_stable") t.cancel.cancel();
       };
     },
     "Execute error [calibrate] (0x4103): Calibration cancelled by user"},
    {"cancelled while the library runs",
     [](CalibrateTest& t, CalibrateOptions& o, ExecuteValues&) {
       o.library = [&t](const PoseFrames&, bool) -> LibraryResult {
         t.cancel.cancel();
         return std::string("<robot/>");
       };
     },
     "Execute error [calibrate] (0x4103): Calibration cancelled by user"},
};

TEST_F(CalibrateTest, FailuresAndWhatTheyLeave) {
  for (const auto& c : kFailureCases) {
    SCOPED_TRACE(c.name);
    next_case();
    // What a failure leaves does not depend on how many frames a pose took.
    clock.set_step(25ms);
    ASSERT_TRUE(store->set("algorithms.emf_poses.rate_divider", 4));
    auto options = fake_library();
    options.clock = &clock;
    ExecuteValues params;
    c.arrange(*this, options, params);
    const auto out = drive(run_with(context(std::move(params)), options), 40000);
    std::string expected = c.expected;
    if (auto at = expected.find("{user}"); at != std::string::npos) expected.replace(at, 6, user_id);
    if (auto at = expected.find("{other}"); at != std::string::npos) expected.replace(at, 7, other_user);
    EXPECT_EQ(text_of(out), expected);
    EXPECT_EQ(store->get("algorithms.emf_poses.rate_divider"), ParamValue(4));
    EXPECT_EQ(client->subscribe_calls("emf_raw_data") > 0, c.subscribes);
    EXPECT_TRUE(kivo::testing::eventually([&] { return client->open_streams("emf_raw_data") == 0; }));
    EXPECT_FALSE(std::filesystem::exists(home_ / ".kivo" / "sdk" / "users" / user_id / "models" /
                                         "left_hand.urdf"));
    EXPECT_FALSE(store->get("hand_model_content"));
  }
}

TEST_F(CalibrateTest, ACustomModelPathKeepsItsPriorityAndARightHandIsNotMirrored) {
  set_hand_side("right");
  bend_roll = 90.0F;
  const auto mine = home_ / "models" / "mine.urdf";
  kivo::testing::write_file(mine, "<robot/>");
  ASSERT_TRUE(store->set("calibration.hand_model_path", mine.string()));
  auto options = fake_library();
  options.clock = &clock;
  bool mirrored = true;
  options.library = [&mirrored](const PoseFrames&, bool mirror_y) -> LibraryResult {
    mirrored = mirror_y;
    return std::string("<robot/>");
  };
  // A right hand's flat pose: rolls mirror, the flat frames still fit.
  const auto out = drive(run_with(context(), options), 40000);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(mirrored);
  EXPECT_TRUE(std::filesystem::exists(home_ / ".kivo" / "sdk" / "users" / user_id / "models" /
                                      "right_hand.urdf"));
  EXPECT_FALSE(store->get("hand_model_content"));
  EXPECT_NE(out->document->find("\"hand_side\":\"right\""), std::string::npos);
}

// One calibration per glove at a time: a second run while one collects is
// refused at once, leaving the first's forced divider alone; the first goes
// on to its end, and then a new run may start.
TEST_F(CalibrateTest, ASecondRunOnTheSameGloveIsRefusedWhileOneRuns) {
  constexpr std::string_view kDivider = "algorithms.emf_poses.rate_divider";
  ASSERT_TRUE(store->set(kDivider, 4));
  auto options = fake_library();
  options.clock = &clock;
  auto first = start(run_with(context(), options));
  ASSERT_TRUE(kivo::testing::eventually([&] { return last_state() == "waiting_movement"; }));

  // The second needs no frame to end: it is waited for on its own.
  auto second = std::make_shared<std::optional<SdkResult<ExecuteOutcome>>>();
  auto handle = rt->spawn([](ExecuteTask task, auto out) -> asio::awaitable<void> {
    out->emplace(co_await std::move(task));
  }(run_with(context(), options), second));
  if (!handle.join(10s)) handle.abort();
  ASSERT_TRUE(second->has_value()) << "the second run did not end at once";
  EXPECT_EQ(text_of(**second),
            "Execute error [calibrate] (0x4109): Calibration already in progress for device '" +
                sn + "'. Please wait for the current calibration to complete.");
  EXPECT_EQ(store->get(kDivider), ParamValue(1));

  cancel.cancel();
  ASSERT_TRUE(first.handle.join(10s));
  EXPECT_EQ(text_of(**first.result),
            "Execute error [calibrate] (0x4103): Calibration cancelled by user");
  EXPECT_EQ(store->get(kDivider), ParamValue(4));

  reports.clear();
  cancel = base::CancellationToken();
  auto third = start(run_with(context(), options));
  ASSERT_TRUE(kivo::testing::eventually([&] { return last_state() == "waiting_movement"; }));
  cancel.cancel();
  ASSERT_TRUE(third.handle.join(10s));
  EXPECT_EQ(text_of(**third.result),
            "Execute error [calibrate] (0x4103): Calibration cancelled by user");
}

#ifndef __SANITIZE_THREAD__
// The real calibration library on a synthetic recording of a left hand:
// tens of seconds of optimisation, too slow under a sanitizer.
TEST_F(CalibrateTest, TheLibraryCalibratesARecordedHandAndTheModelIsStored) {
  const auto truth = telvar::fixture::calibration_truth();
  const auto recording = telvar::fixture::mirrored(
      telvar::fixture::record(truth, telvar::fixture::calibration_angles(truth), 50, 0.05, 7));
  auto recorded = [&](const std::string& step, std::uint32_t seq) {
    const auto& frames = recording.at(step);
    const auto& src = frames[seq % frames.size()];
    EmfPoseArray f;
    f.header.seq = seq;
    for (const auto& p : src.poses) {
      core::schema::EmfPose pose;
      pose.pose.position = p.position;
      pose.pose.orientation = {p.orientation[0], p.orientation[1], p.orientation[2],
                               p.orientation[3]};
      pose.confidence = p.confidence;
      f.poses.push_back(pose);
    }
    return f;
  };
  frame_for = [&](const std::string& state, const std::string& step, std::uint32_t seq) {
    if (step.empty()) return hand(seq % 2 == 1, 0.0F, seq);
    auto f = recorded(step, seq);
    if (state == "waiting_movement" && seq % 2 == 1) {
      for (auto& p : f.poses) p.pose.position[0] += 0.2F;
    }
    return f;
  };
  CalibrateOptions options;
  options.clock = &clock;
  const auto out = drive(
      run_with(context({{"skip_constraints", ExecuteValue::from_bool(true)}}), options), 60000);
  ASSERT_TRUE(out) << out.error().message();
  const auto path = home_ / ".kivo" / "sdk" / "users" / user_id / "models" / "left_hand.urdf";
  std::ifstream in(path);
  const std::string urdf(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(urdf.find("<robot"), std::string::npos);
  EXPECT_EQ(store->get("hand_model_content"), ParamValue(urdf));
}
#endif

}  // namespace
}  // namespace kivo::sdk::families::glove::calibrate
