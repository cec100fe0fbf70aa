/*
 * Checks the offset arithmetic on fixed times, then whole sync exchanges over a fake link.
 * Exchange joins a responder playing the device, a message manager on its own runtime and a shared
 * offset, while ScriptedClock supplies the host readings. Results and sent payloads therefore
 * follow from the numbers in each case.
 */
#include "base/async.hpp"
#include "client/device/time_sync.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <mutex>

#include "base/runtime.hpp"
#include "client/tests/fake_transport.hpp"
#include "core/frame/messages.hpp"
#include "core/varint.hpp"

namespace kivo::client {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kUMax = std::numeric_limits<std::uint64_t>::max();

TEST(TimeSyncMath, DriftOffsetAndSaturation) {
  struct Case {
    const char* name;
    std::uint64_t t1, t2, t3, t4;
    std::int64_t last;
    std::int64_t drift, cumulative, utc_delta;
  };
  // With sum = T2 + T3 - T1 - T4, the first row gives 2006000 - 6000 = 2000000, so drift is
  // -1000000. The third gives 10 - 13 = -3, where 1.5 truncates to 1 and 7 + 1 = 8. In the fifth
  // the sum is 2^65 - 2, and half of it, negated, clamps to kMin.
  const Case cases[] = {
      {"device 1 s ahead, 2 ms each way", 1000, 1003000, 1003000, 5000, 0, -1000000, -1000000,
       4000},
      {"corrected device", 1000, 3000, 3000, 5000, -1000000, 0, -1000000, 4000},
      {"odd sum -3 halves toward zero", 10, 5, 5, 3, 7, 1, 8, -7},
      {"odd sum 3 halves toward zero", 0, 2, 2, 1, 0, -1, -1, 1},
      {"sum beyond 64 bits", 0, kUMax, kUMax, 0, 0, kMin, kMin, 0},
      {"offset saturates high", 2, 0, 0, 0, kMax, 1, kMax, -2},
      {"offset saturates low", 0, 4, 4, 0, kMin, -4, kMin, 0},
      {"wall delta beyond 64 bits", 0, 0, 0, kUMax, 0, kMax, kMax, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = time_sync::compute(c.t1, c.t2, c.t3, c.t4, c.last);
    EXPECT_EQ(r.drift, c.drift);
    EXPECT_EQ(r.cumulative, c.cumulative);
    EXPECT_EQ(r.utc_delta, c.utc_delta);
  }
}

TEST(TimeSyncMath, ResultText) {
  EXPECT_EQ(to_text(TimeSyncResult{-5, 12, 99}),
            "TimeSyncResult(offset_us=-5, round_trip_us=12, synced_at_us=99)");
}

/// Wall and monotonic readings handed out in order.
class ScriptedClock final : public Clock {
 public:
  // One exchange takes two readings from each queue, at the query and at its answer; front() needs
  // an entry left for every call.
  ScriptedClock(std::deque<std::uint64_t> wall, std::deque<std::int64_t> mono_us)
      : wall_(std::move(wall)), mono_(std::move(mono_us)) {}
  std::uint64_t wall_us() const override {
    std::lock_guard lock(mutex_);
    auto v = wall_.front();
    wall_.pop_front();
    return v;
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    std::lock_guard lock(mutex_);
    auto v = mono_.front();
    mono_.pop_front();
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(v));
  }

 private:
  // The Clock methods are const yet use up a reading, so the queues and lock are mutable; the lock
  // keeps each front and pop together.
  mutable std::mutex mutex_;
  mutable std::deque<std::uint64_t> wall_;
  mutable std::deque<std::int64_t> mono_;
};

// Starts with the status prefix that the parser skips, then packs the values; 10 bytes hold the
// longest 64-bit varint at 7 bits a byte.
Bytes varints(std::initializer_list<std::uint64_t> values) {
  Bytes out = {0, 0, 1};
  for (auto v : values) {
    std::uint8_t buf[10];
    auto n = core::varint::encode(v, buf);
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

/// A device over an in-memory link whose clock reads `device_us` at T2 and T3.
struct Exchange {
  explicit Exchange(std::uint64_t device_us) {
    link->set_responder([device_us](const core::frame::Frame& req) {
      namespace msg = core::frame::msg;
      const auto type = req.header.msg_type;
      // The leading 1 fills the varint read ahead of T2 and T3; other requests get an answer with
      // no values after the prefix.
      Bytes payload = type == msg::kTimeSync ? varints({1, device_us, device_us}) : Bytes{0, 0, 1};
      return std::vector<Bytes>{testing::make_frame(static_cast<std::uint8_t>(type + 1),
                                                    req.header.session_id, req.header.seq,
                                                    payload)};
    });
    messages.emplace(MessageManager::start(*rt, std::make_unique<testing::FakeTransport>(link),
                                           MessageConfig{})
                         .value());
  }
  Result<TimeSyncResult> run(std::shared_ptr<const Clock> clock) {
    auto r = rt->block_on(time_sync::sync_once(*messages, 7, offset, std::move(clock)));
    return r ? std::move(*r) : std::unexpected(ClientError::disconnected());
  }
  /// Payloads the link sent with `msg_type`.
  std::vector<Bytes> sent(std::uint8_t msg_type) const {
    std::vector<Bytes> out;
    for (auto& raw : link->sent()) {
      auto f = core::frame::Frame::decode(raw);
      if (f && f->header.msg_type == msg_type) out.emplace_back(f->payload().begin(), f->payload().end());
    }
    return out;
  }

  // Declared before `messages`, so the manager is destroyed while the runtime still exists.
  std::unique_ptr<base::Runtime> rt = base::Runtime::multi_thread("sync-test", 2);
  std::shared_ptr<testing::FakeLink> link = std::make_shared<testing::FakeLink>();
  std::optional<MessageManager> messages;
  std::shared_ptr<std::atomic<std::int64_t>> offset =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

TEST(TimeSyncExchange, ClockJumpBound) {
  struct Case {
    std::int64_t rtt_us;  // monotonic span; the wall span is 100000 us
    bool jumps;
  };
  // The bound is inclusive on both sides: |100000 - 50000| passes, |100000 - 49999| = 50001 does
  // not, and likewise for 150000 and 150001.
  const Case cases[] = {{50000, false}, {49999, true}, {150000, false}, {150001, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtt_us);
    // The device reads the midpoint of T1 = 1000000 and T4 = 1100000, so the sum is 0 and a
    // successful sync keeps the offset at -3.
    Exchange ex(1000000 + 50000);
    ex.offset->store(-3);
    auto clock = std::make_shared<ScriptedClock>(std::deque<std::uint64_t>{1000000, 1100000},
                                                 std::deque<std::int64_t>{500, 500 + c.rtt_us});
    auto r = ex.run(clock);
    if (c.jumps) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                fmt::format("Client wall clock jumped during sync: utc_delta=100000us, "
                            "mono_delta={}us",
                            c.rtt_us));
      EXPECT_EQ(ex.offset->load(), -3);
      EXPECT_TRUE(ex.sent(core::frame::msg::kTimeOffset).empty());
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, (TimeSyncResult{-3, c.rtt_us, 1100000}));
      EXPECT_EQ(ex.offset->load(), -3);
      EXPECT_EQ(ex.sent(core::frame::msg::kTimeOffset), (std::vector<Bytes>{{0x01, 0x05}}));
    }
  }
}

TEST(TimeSyncExchange, OffsetIsSentZigzagged) {
  struct Case {
    std::uint64_t device_us;  // T2 = T3; T1 = T4 = 1000
    std::int64_t offset;
    Bytes payload;
  };
  // Zigzag turns -1, 1 and -2 into 1, 2 and 3. A device at 1064 gives (2128 - 2000) / -2 = -64,
  // sent as 127 in one byte; 64 becomes 128 and takes two.
  const Case cases[] = {
      {1001, -1, {0x01, 0x01}}, {999, 1, {0x01, 0x02}}, {1002, -2, {0x01, 0x03}},
      {1064, -64, {0x01, 0x7F}}, {936, 64, {0x01, 0x80, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    Exchange ex(c.device_us);
    auto clock = std::make_shared<ScriptedClock>(std::deque<std::uint64_t>{1000, 1000},
                                                 std::deque<std::int64_t>{0, 0});
    auto r = ex.run(clock);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->offset_us, c.offset);
    EXPECT_EQ(ex.sent(core::frame::msg::kTimeOffset), std::vector<Bytes>{c.payload});
    auto query = ex.sent(core::frame::msg::kTimeSync);
    ASSERT_EQ(query.size(), 1u);
    // 1000 is 7 * 128 + 104, so the low seven bits plus the continuation bit give 0xE8, then 0x07.
    EXPECT_EQ(query[0], (Bytes{0x01, 0xE8, 0x07}));  // T1 = 1000
  }
}

}  // namespace
}  // namespace kivo::client
