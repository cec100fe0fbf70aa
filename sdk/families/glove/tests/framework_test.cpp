// The glove handler framework: hand side resolution, dependency values and
// the one task loop every handler runs.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "core/payload/codec.hpp"
#include "sdk/families/glove/handlers/handler_loop.hpp"
#include "sdk/families/glove/handlers/shared.hpp"
#include "sdk/families/glove/testing/handler_bed.hpp"

namespace kivo::sdk::families::glove {
namespace {

using namespace std::chrono_literals;
using handlers::shared::SideResolver;
using log::Level;
using testing::HandlerBed;

// Encoding a std::string makes the codec write text: a varint byte count, then the bytes, so
// "left" becomes 0x04 'l' 'e' 'f' 't'.
std::vector<std::uint8_t> postcard_text(std::string_view text) {
  return core::payload::postcard_encode(std::string(text));
}

// --- Side resolution -----------------------------------------------------------------

struct SideCase {
  const char* name;
  // Empty means the hub supplied no value at all, which the resolver reports differently from
  // bytes that it can't decode.
  std::optional<std::vector<std::uint8_t>> hand_side;
  bool right;
  bool falls_back;
  std::string cause;  // placed into the fallback warning
};

TEST(SideResolvers, EveryResolverEveryValue) {
  // Both decoder messages come from the codec itself, so rewording them there doesn't break these
  // cases.
  const std::string short_text =
      core::payload::PostcardError{core::payload::PostcardErrorKind::DeserializeUnexpectedEnd}
          .message();
  const std::string bad_utf8 =
      core::payload::PostcardError{core::payload::PostcardErrorKind::DeserializeBadUtf8}.message();
  // The cut-short value announces five bytes but holds two. The not-UTF-8 value has a correct
  // length of one, but 0xFF can't occur in UTF-8. "Left" decodes properly and still falls back,
  // because matching is case-sensitive.
  const std::vector<SideCase> cases{
      {"left", postcard_text("left"), false, false, ""},
      {"right", postcard_text("right"), true, false, ""},
      {"absent", std::nullopt, false, true, ""},
      {"cut short", std::vector<std::uint8_t>{0x05, 'r', 'i'}, false, true, short_text},
      {"not UTF-8", std::vector<std::uint8_t>{0x01, 0xFF}, false, true, bad_utf8},
      {"capital L", postcard_text("Left"), false, true, "Left"},
      {"other text", postcard_text("both"), false, true, "both"},
  };
  struct Row {
    const SideResolver& resolver;
    const char* left;
    const char* right;
    const char* fallback;
  };
  namespace s = handlers::shared;
  // The wrist row falls back to the same frame as its left side, so for that row only the warning
  // tells a fallback from a real "left".
  const std::vector<Row> rows{
      {s::kEmfTxFrame, "l_hand_emf_tx", "r_hand_emf_tx", "hand_emf_tx"},
      {s::kTfStaticEmfTxFrame, "l_hand_emf_tx", "r_hand_emf_tx", "hand_emf_tx"},
      {s::kPalmImuFrame, "l_palm_imu_link", "r_palm_imu_link", "palm_imu_link"},
      {s::kWristFrame, "l_wrist", "r_wrist", "l_wrist"},
  };
  for (const auto& row : rows) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(row.left) + " / " + c.name);
      // A fresh capture for each pair keeps the record count below limited to a single
      // resolve_side call.
      log::ScopedCapture capture;
      std::optional<std::span<const std::uint8_t>> bytes;
      // The span only views the bytes held in `cases`, which outlive the call.
      if (c.hand_side) bytes = std::span<const std::uint8_t>(*c.hand_side);
      const auto got = s::resolve_side(row.resolver, bytes);
      EXPECT_EQ(got.right, c.right);
      // The fallback is tested first because a fallback case also has `right` false and would
      // otherwise be expected to give the left frame.
      EXPECT_EQ(got.frame, c.falls_back ? row.fallback : c.right ? row.right : row.left);
      const auto records = capture.records();
      if (!c.falls_back) {
        EXPECT_TRUE(records.empty());
        continue;
      }
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, Level::Warn);
      EXPECT_EQ(records[0].target, "kivo_sdk::devices::kivo_glove::handlers::shared");
      // The expected template follows from the case: no bytes gives `missing`, a cause equal to
      // one of the decoder messages gives `undecodable`, and other text gives `unknown`. A new
      // undecodable case must therefore use one of those two messages, or be added to this
      // condition.
      const std::string_view want = !c.hand_side                   ? row.resolver.missing
                                    : c.cause == short_text ||
                                            c.cause == bad_utf8 ? row.resolver.undecodable
                                                                : row.resolver.unknown;
      // The template is chosen at run time, hence fmt::runtime. A `missing` text without a
      // placeholder still formats, since fmt ignores surplus arguments.
      EXPECT_EQ(records[0].message, fmt::format(fmt::runtime(want), c.cause));
    }
  }
}

TEST(SideResolvers, TheWarningsReadAsWritten) {
  // Spelled out once, so that a typo in the table shows.
  namespace s = handlers::shared;
  // One capture spans all four calls, so the records below are indexed in call order.
  log::ScopedCapture capture;
  (void)s::emf_tx_frame(std::nullopt);
  const auto bad = postcard_text("Left");
  (void)s::tf_static_emf_tx_frame(bad);
  (void)s::palm_imu_frame(bad);
  (void)s::wrist_frame(std::nullopt);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].message,
            R"(hand_side not available in dep_params, defaulting to Left / "hand_emf_tx")");
  EXPECT_EQ(records[1].message, R"(Unknown hand_side value "Left", falling back to "hand_emf_tx")");
  EXPECT_EQ(records[2].message,
            R"(Unknown hand_side value "Left", falling back to "palm_imu_link")");
  EXPECT_EQ(records[3].message, R"(tf handler: hand_side not available, falling back to "l_wrist")");
}

TEST(DependencyValues, LookupIsByExactName) {
  hub::DependencyValues values{{"hand_side", {1, 2}}, {"emf_calib_data", {}}};
  ASSERT_TRUE(handlers::shared::dep_param(values, "hand_side"));
  EXPECT_EQ(handlers::shared::dep_param(values, "hand_side")->size(), 2u);
  // A key with empty bytes still counts as present: the lookup reports whether the key exists, not
  // whether it has content.
  EXPECT_TRUE(handlers::shared::dep_param(values, "emf_calib_data"));
  EXPECT_FALSE(handlers::shared::dep_param(values, "Hand_side"));
  EXPECT_FALSE(handlers::shared::dep_param(values, "hand"));
}

// --- The task loop ---------------------------------------------------------------

constexpr std::string_view kDummyTarget = "kivo_sdk::devices::kivo_glove::handlers::dummy";
// The entries are positional: log target, lag text, closed text, decode-failure text. The draining
// lag text is not given here; the test that needs it sets it on its own row.
constexpr handlers::HandlerTexts kDummyTexts{kDummyTarget, "dummy handler lagged {} messages",
                                             "dummy handler: source closed",
                                             "dummy: failed to deserialize u32: {}"};

/// The first number any doubler read (tests reset it).
std::atomic<std::int64_t> g_first_read{-1};

/// Doubles each number; throws on 13; `ended` counts the task's own ends.
struct Doubler {
  // Shared, so the count can still be read after the doubler has been moved into a handler and the
  // handler is gone.
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
  std::optional<std::uint32_t> step(std::uint32_t v) {
    std::int64_t none = -1;
    // The exchange succeeds only while the global still holds -1, so the first value stays: after
    // 1006 is stored, 1007 changes nothing. A failed exchange overwrites `none`, which is why it
    // is a local made anew on each call.
    g_first_read.compare_exchange_strong(none, v);
    if (v == 13) throw std::runtime_error("unlucky number");
    // An empty result makes the loop publish nothing for this item and carry on with the next.
    if (v == 0) return std::nullopt;
    return v * 2;
  }
  void on_end() { ended->fetch_add(1); }
};

/// The doubler whose end hook the test reads.
std::shared_ptr<std::atomic<int>> g_doubler_ended;

// Matches the signature the bed starts handlers through; the parameter store and dependency values
// are not used by the doubler.
SdkResult<std::unique_ptr<hub::Handler>> doubler_factory(std::shared_ptr<SdkParamStore>,
                                                         hub::DependencyValues) {
  Doubler doubler;
  // Taken before the move below. Each start replaces the global, so a test must copy it after its
  // own start and before the next.
  g_doubler_ended = doubler.ended;
  return handlers::make_handler<std::uint32_t>({kDummyTexts}, std::move(doubler));
}
constexpr auto kEnding = &doubler_factory;

// Numbers travel as varints: 5 is the single byte 0x05, while 1000 takes two, 0xE8 0x07.
std::vector<std::uint8_t> number(std::uint32_t v) { return core::payload::postcard_encode(v); }

TEST(HandlerLoop, ALaggingHandlerReportsTheLossAndGoesOnFromTheOldestKept) {
  HandlerBed bed;
  // Other tests in this process run doublers too, and a value they left here would block the
  // exchange in step().
  g_first_read = -1;
  // 1030 items before the handler reads any: the 1024-item upstream keeps 6..1029.
  for (std::uint32_t i = 0; i < 1030; ++i) bed.feed(number(1000 + i));
  ASSERT_TRUE(bed.start(kEnding));
  // Waiting for an output guarantees that the handler has taken a step, so the first read is set
  // by the time it is checked.
  ASSERT_TRUE(bed.next<std::uint32_t>());
  // 1030 items against 1024 places lose the six oldest, 1000 to 1005, so reading begins at 1006.
  EXPECT_EQ(g_first_read.load(), 1006);
  EXPECT_EQ(bed.messages(Level::Warn, kDummyTarget),
            std::vector<std::string>{"dummy handler lagged 6 messages"});
}

TEST(HandlerLoop, AClosedUpstreamLogsAtDebugAndClosesTheOutput) {
  HandlerBed bed;
  ASSERT_TRUE(bed.start(kEnding));
  bed.feed(number(4));
  // Receiving 8 shows that the handler was running before the close, so the closing below is due
  // to the upstream.
  EXPECT_EQ(bed.next<std::uint32_t>(), 8u);
  bed.close_upstream();
  EXPECT_TRUE(bed.output_closes());
  EXPECT_TRUE(bed.logged(Level::Debug, kDummyTarget, "dummy handler: source closed"));
}

TEST(HandlerLoop, DecodeFailuresAndEmptyStepsCostOneItemEach) {
  HandlerBed bed;
  ASSERT_TRUE(bed.start(kEnding));
  // The high bit of 0x80 promises another byte, and none follows.
  bed.feed({0x80});  // a varint cut short
  bed.feed(number(0));
  bed.feed(number(5));
  // The first output is 5 doubled, so neither earlier item published anything or ended the loop.
  EXPECT_EQ(bed.next<std::uint32_t>(), 10u);
  const std::string cause =
      core::payload::PostcardError{core::payload::PostcardErrorKind::DeserializeUnexpectedEnd}
          .message();
  // Comparing the whole list also proves that the empty step for 0 raised no warning.
  EXPECT_EQ(bed.messages(Level::Warn, kDummyTarget),
            std::vector<std::string>{"dummy: failed to deserialize u32: " + cause});
}

TEST(HandlerLoop, AHandlerTheHubLetsGoOfLetsGoOfItsInput) {
  HandlerBed bed;
  ASSERT_TRUE(bed.start(kEnding));
  EXPECT_EQ(bed.upstream_receivers(), 1u);
  bed.feed(number(3));
  EXPECT_EQ(bed.next<std::uint32_t>(), 6u);
  bed.stop();  // its last subscriber left
  // Checked without polling: by the time stop() returns, the handler must have dropped its
  // receiver.
  EXPECT_EQ(bed.upstream_receivers(), 0u);
  EXPECT_TRUE(bed.logged(Level::Debug, kDummyTarget, "dummy handler: source closed"));
}

TEST(HandlerLoop, AThrowingStepIsLoggedAndEndsItsTaskOnly) {
  HandlerBed bed;
  ASSERT_TRUE(bed.start(kEnding));
  bed.feed(number(13));
  EXPECT_TRUE(bed.output_closes());
  EXPECT_TRUE(bed.logged(Level::Error, kDummyTarget,
                         "handler stopped by an internal error: unlucky number"));
  // A task that ends by a throw must release its input just as one that is stopped does.
  EXPECT_EQ(bed.upstream_receivers(), 0u);
  // The runtime serves on.
  auto again = bed.runtime().block_on([]() -> asio::awaitable<int> { co_return 7; }());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 7);
}

/// Keeps what a handler publishes.
struct KeptOutput final : hub::HandlerOutput {
  std::vector<std::uint32_t> values;
  // The payload is dereferenced unchecked, so this output suits only handlers that publish
  // std::uint32_t.
  void publish(hub::HubFrame value) override { values.push_back(*value.value<std::uint32_t>()); }
  void end() override {}
};

// Whether a handler steps on every value or the newest of those that came
// together is its row's flag; the lag texts only say what it logs.
TEST(HandlerLoop, NewestOnlyIsTheRowsFlagNotItsTexts) {
  struct Case {
    const char* name;
    bool newest_only;
    std::string_view lagged_while_draining;
    std::vector<std::uint32_t> published;
    const char* lag_text;
  };
  // The middle case has the draining text but not the flag. It must act just like the first, which
  // rules out the text as the switch.
  const Case cases[] = {
      {"every value", false, "", {2, 4, 6}, "dummy handler lagged 5 messages"},
      {"every value, a draining text set",
       false,
       "draining lagged {}",
       {2, 4, 6},
       "dummy handler lagged 5 messages"},
      {"newest only", true, "draining lagged {}", {6}, "draining lagged 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    handlers::HandlerRow row{kDummyTexts, c.newest_only};
    // Set on this row's own copy of the texts, leaving kDummyTexts as it was for the other tests.
    row.texts.lagged_while_draining = c.lagged_while_draining;
    auto handler = handlers::make_handler<std::uint32_t>(row, Doubler{});
    KeptOutput out;
    // The handler is called directly, without a bed or runtime, so everything happens in order on
    // this thread. With newest_only set, 1 and 2 are superseded and only 3 is stepped on.
    for (std::uint32_t v : {1u, 2u, 3u}) handler->on_value(0, hub::HubFrame::of(v), out);
    // The lag arrives after values and before on_idle, while a newest-only handler is still
    // draining, so that handler uses its draining text.
    handler->on_lagged(0, 5);
    // Idle marks the end of the values that came together. A newest-only handler has published its
    // 6 by the time this returns; the others publish nothing more here.
    handler->on_idle(out);
    EXPECT_EQ(out.values, c.published);
    std::vector<std::string> warned;
    for (const auto& r : capture.records()) {
      if (r.level == Level::Warn && r.target == kDummyTarget) warned.push_back(r.message);
    }
    EXPECT_EQ(warned, std::vector<std::string>{c.lag_text});
  }
}

TEST(HandlerLoop, TheEndHookRunsOnceWhateverEndsTheHandler) {
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    HandlerBed bed;
    ASSERT_TRUE(bed.start(kEnding));
    // The copy keeps this round's counter even when the next round's start replaces the global.
    auto ended = g_doubler_ended;
    if (how == 0) {
      bed.close_upstream();  // input closed
    } else if (how == 1) {
      bed.stop();  // the hub let go of it
    } else {
      bed.feed(number(13));  // the step throws
    }
    // The hook runs in the handler's task, so the count is polled instead of read straight away.
    EXPECT_TRUE(kivo::testing::eventually([&] { return ended->load() == 1; }));
    // Stopping a handler that has already ended must not run the hook again; in the second round
    // this is a repeated stop.
    bed.stop();
    EXPECT_EQ(ended->load(), 1);
  }
}

}  // namespace
}  // namespace kivo::sdk::families::glove
