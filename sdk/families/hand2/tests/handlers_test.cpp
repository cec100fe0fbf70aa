// The two joint handlers alone, on broadcast channels fed with postcard bytes.
#include "base/async.hpp"
#include "sdk/families/hand2/handlers.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/support.hpp"
#include "core/payload/codec.hpp"
#include "core/schema/records.hpp"
#include "sdk/hub/runner.hpp"

namespace kivo::sdk::families::hand2::handlers {
namespace {

namespace s = core::schema;
using namespace std::chrono_literals;

// The log target passed to each `cap.find`, so the counts below cover only what the joint handlers
// log and not lines from the runtime or the hub.
constexpr std::string_view kTarget = "kivo_sdk::devices::kivo_hand_2::handlers";

using kivo::testing::from_hex;

/// What a test reads of either output record.
struct Decoded {
  s::FrameHeader header;
  std::uint8_t num_joints = 0;
  std::vector<std::uint8_t> nids;
};

// Both output records carry `header`, `num_joints` and `joints` with a `nid`, so one template
// reduces either to `Decoded` and gives `Kind` a plain function pointer with the same signature
// for both. Bytes that do not decode give none, which the tests catch with `ASSERT_TRUE`.
template <class Frame>
std::optional<Decoded> decode(std::span<const std::uint8_t> bytes) {
  auto f = core::payload::postcard_decode<Frame>(bytes);
  if (!f) return std::nullopt;
  Decoded d{f->header, f->num_joints, {}};
  for (const auto& e : f->joints) d.nids.push_back(e.nid);
  return d;
}

/// One handler of the pair: its factory, log prefix, output decoder and the
/// golden output of `two_entries()`.
struct Kind {
  std::string_view name;
  hub::HandlerFactory spawn;
  std::optional<Decoded> (*decode)(std::span<const std::uint8_t>);
  std::string_view golden;
};

// Integers wider than a byte are varints, low 7 bits first: timestamp 1000 is 0x3E8, so 0x68 with
// the continuation bit gives e8, then 07. In the same way status 0x81 becomes 81 01 and error 300
// becomes ac 02. Floats are four little-endian bytes, so 0.5 (0x3F000000) reads 0000003f.
const Kind kKinds[] = {
    {"joint_states", &spawn_joint_states, &decode<s::JointStateFrame>,
     // header: seq 7, timestamp 1000, "hand"; num_joints 2; count 2;
     // nid, position, velocity, effort per entry
     "07 e8 07 04 68 61 6e 64  02 02"
     "  03 0000003f 000080bf 00000040"
     "  01 00000000 00000000 0000803e"},
    {"joint_diagnostics", &spawn_joint_diagnostics, &decode<s::JointDiagnosticsFrame>,
     // nid, status_word (varint), current, vbus_v_fb, mcu_temp_c_fb, error_code_current (varint)
     "07 e8 07 04 68 61 6e 64  02 02"
     "  03 8101 0000a03f 0000c041 00003642 ac02"
     "  01 00   00000000 00000000 00000000 00"},
};

// The first entry gives each measurement its own value, so two swapped fields would change the
// golden bytes. Node 3 stands before node 1 to show that the entries are not sorted, and the
// second entry leaves most fields at zero.
s::RealtimeStreamFrame two_entries() {
  s::RealtimeStreamFrame f;
  f.header = {7, 1000, "hand"};
  f.num_joints = 5;  // not read
  f.joints = {{.nid = 3,
               .status_word = 0x81,
               .pos_rad_jnt_fb = 0.5F,
               .vel_rad_s_jnt_fb = -1.0F,
               .effort = 2.0F,
               .current = 1.25F,
               .vbus_v_fb = 24.0F,
               .mcu_temp_c_fb = 45.5F,
               .error_code_current = 300},
              {.nid = 1, .effort = 0.25F}};
  return f;
}

// `num_joints` is passed apart from `nids`, so a test can make the two disagree. The timestamp is
// derived from `seq` (seq 3 gives 300), which lets a test rebuild the expected header from `seq`
// alone.
s::RealtimeStreamFrame with_nids(std::uint32_t seq, std::uint8_t num_joints,
                                 const std::vector<std::uint8_t>& nids) {
  s::RealtimeStreamFrame f;
  f.header = {seq, 100ULL * seq, "rt"};
  f.num_joints = num_joints;
  for (auto n : nids) {
    f.joints.push_back({.nid = n, .status_word = n, .pos_rad_jnt_fb = static_cast<float>(n)});
  }
  return f;
}

hub::HubFrame encode(const s::RealtimeStreamFrame& f) {
  return hub::HubFrame(core::payload::postcard_encode(f));
}

/// A handler on its own runtime: an input channel the test feeds and the
/// factory's output receiver.
struct Bed {
  // `before_spawn` frames are sent before any handler reads the channel. With more of them than
  // `input_capacity`, the handler starts with a lag that does not depend on timing.
  explicit Bed(const Kind& kind, std::size_t input_capacity = hub::kHubChannelCapacity,
               const std::vector<hub::HubFrame>& before_spawn = {})
      : rt(base::Runtime::multi_thread("hand2-test", 1)) {
    auto [tx, rx] = base::broadcast::channel<hub::HubFrame>(input_capacity);
    for (const auto& f : before_spawn) EXPECT_TRUE(tx.send(f));
    // Held in an optional so that a test can drop the sender and thereby close the input.
    input.emplace(std::move(tx));
    // The handlers get no parameter store and one dependency value they have no use for; the
    // factory must still succeed.
    auto handler = kind.spawn(nullptr, {{"unused", {1, 2}}});
    EXPECT_TRUE(handler);
    // Wired as the hub wires it: the input's values reach it as they are sent.
    auto [out_tx, out_rx] = base::broadcast::channel<hub::HubFrame>(hub::kHubChannelCapacity);
    output.emplace(std::move(out_rx));
    runner = hub::HandlerRunner::create(std::move(*handler), std::move(out_tx),
                                        hub::HandlerRun::Inline, nullptr);
    // This receiver was made together with the channel, before the `before_spawn` frames went in,
    // so they are its backlog. It is attached before the start so that the handler has its input
    // from the first step.
    runner->attach(0, std::move(rx));
    runner->start(*rt);
  }
  // Stops the handler while the channels and the runtime still exist. `rt` is declared first and
  // is therefore destroyed last. One test has already called `stop()` by then, so a second call
  // must do no harm.
  ~Bed() { runner->stop(); }
  void push(const hub::HubFrame& f) { ASSERT_TRUE(input->send(f)); }
  // Waits at most 10 seconds, so a handler that sends nothing fails the test instead of hanging
  // it. It must return a value, which rules out `ASSERT_*`; after a failure the caller gets a
  // default frame.
  hub::HubFrame next() {
    auto f = output->recv_blocking(10s);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : hub::HubFrame();
  }

  std::unique_ptr<base::Runtime> rt;
  std::optional<hub::HubSender> input;
  std::optional<hub::HubReceiver> output;
  std::shared_ptr<hub::HandlerRunner> runner;
};

TEST(Hand2Handlers, TwoEntriesEncodeToTheGoldenBytes) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Bed bed(kind);
    bed.push(encode(two_entries()));
    const auto out = bed.next();
    EXPECT_EQ(out.to_vector(), from_hex(kind.golden));
  }
}

TEST(Hand2Handlers, EntryCountAndOrderFollowTheInput) {
  std::vector<std::uint8_t> shuffled(20), many(300);
  // 7 and 20 share no factor, so this visits each id from 0 to 19 once, out of order: 3, 10, 17, 4
  // and so on.
  for (std::size_t k = 0; k < 20; ++k) shuffled[k] = static_cast<std::uint8_t>((k * 7 + 3) % 20);
  // The cast wraps after 255, so entries 256 to 299 repeat ids 0 to 43. Duplicates must come
  // through unmerged.
  for (std::size_t k = 0; k < 300; ++k) many[k] = static_cast<std::uint8_t>(k);
  struct Case {
    const char* what;
    std::uint8_t in_num_joints;
    std::vector<std::uint8_t> nids;
    std::uint8_t out_num_joints;
  };
  // The output count comes from the entries and not from the input's `num_joints`: 300 entries
  // give 300 - 256 = 44, while all 300 are still written. An empty frame still produces an output.
  const Case cases[] = {
      {"empty", 3, {}, 0},
      {"num_joints disagrees", 7, shuffled, 20},
      {"count past 255 keeps its low 8 bits", 0, many, 44},
  };
  for (const auto& kind : kKinds) {
    Bed bed(kind);
    std::uint32_t seq = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", kind.name, c.what));
      bed.push(encode(with_nids(++seq, c.in_num_joints, c.nids)));
      const auto out = kind.decode(bed.next());
      ASSERT_TRUE(out);
      EXPECT_EQ(out->header, (s::FrameHeader{seq, 100ULL * seq, "rt"}));
      EXPECT_EQ(out->num_joints, c.out_num_joints);
      EXPECT_EQ(out->nids, c.nids);
    }
  }
}

TEST(Hand2Handlers, AnUndecodableFrameIsSkippedWithOneWarning) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    ::kivo::log::ScopedCapture cap;
    Bed bed(kind);
    auto whole = core::payload::postcard_encode(two_entries());
    // Cuts the payload inside its last entry, so the decoder runs out of bytes, which is the error
    // text expected below.
    whole.resize(whole.size() - 3);
    bed.push(hub::HubFrame(std::move(whole)));
    // Sequence number 9 tells this frame from the cut one, which carries 7. Its output also shows
    // that the handler is past the bad frame, so the log can be read without a further wait.
    bed.push(encode(with_nids(9, 1, {4})));
    const auto out = kind.decode(bed.next());  // the valid frame comes first
    ASSERT_TRUE(out);
    EXPECT_EQ(out->header.seq, 9U);
    const auto warned = cap.find("RealtimeStreamFrame", kTarget);
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].message,
              fmt::format("{}: deserialize RealtimeStreamFrame failed: Hit the end of buffer, "
                          "expected more data",
                          kind.name));
    EXPECT_EQ(warned[0].level, ::kivo::log::Level::Warn);
  }
}

TEST(Hand2Handlers, ALagIsLoggedAndTheOldestHeldFrameComesNext) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    ::kivo::log::ScopedCapture cap;
    std::vector<hub::HubFrame> frames;
    for (std::uint32_t seq = 1; seq <= 6; ++seq) frames.push_back(encode(with_nids(seq, 1, {1})));
    // Six frames go into a channel that holds four, so 1 and 2 are overwritten before the handler
    // reads. It then reports a lag of 2 and goes on with 3, 4, 5 and 6.
    Bed bed(kind, 4, frames);
    for (std::uint32_t seq = 3; seq <= 6; ++seq) {
      const auto out = kind.decode(bed.next());
      ASSERT_TRUE(out);
      EXPECT_EQ(out->header.seq, seq);
    }
    const auto lag = cap.find("lagged", kTarget);
    ASSERT_EQ(lag.size(), 1U);
    EXPECT_EQ(lag[0].message, fmt::format("{}: lagged 2 messages", kind.name));
    EXPECT_EQ(lag[0].level, ::kivo::log::Level::Warn);
  }
}

TEST(Hand2Handlers, AClosedInputEndsTheTaskQuietly) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    ::kivo::log::ScopedCapture cap;
    Bed bed(kind);
    bed.push(encode(two_entries()));
    bed.input.reset();
    EXPECT_EQ(bed.next().to_vector(), from_hex(kind.golden));  // what was sent still arrives
    // With the input closed and drained, the output must close as well. The check for
    // `is_closed()` tells that apart from a timeout.
    const auto end = bed.output->recv_blocking(10s);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is_closed());
    EXPECT_TRUE(cap.find("", kTarget).empty());
  }
}

TEST(Hand2Handlers, AHandlerTheHubLetsGoOfLetsGoOfItsInput) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    ::kivo::log::ScopedCapture cap;
    Bed bed(kind);
    EXPECT_EQ(bed.input->receiver_count(), 1U);
    bed.runner->stop();  // its last subscriber left
    // Read right after `stop()` with no retry, so the receiver must already be gone when `stop()`
    // returns.
    EXPECT_EQ(bed.input->receiver_count(), 0U);
    EXPECT_TRUE(cap.find("", kTarget).empty());
  }
}

TEST(Hand2Handlers, EverySubscriberSharesOneOutputBuffer) {
  Bed bed(kKinds[0]);
  // Made before the push, so that both receivers are there when the frame is sent.
  auto second = bed.output->resubscribe();
  bed.push(encode(two_entries()));
  const auto a = bed.next();
  auto b = second.recv_blocking(10s);
  ASSERT_TRUE(b);
  // Equal bytes would not reveal a copy, so the test compares the buffers themselves.
  EXPECT_TRUE(a.shares_buffer_with(*b));
}

}  // namespace
}  // namespace kivo::sdk::families::hand2::handlers
