/*
 * Measures the device clock against the host's with one request and sets the corrected offset with
 * a second. Both sync_once forms drive the same Steps object in a fixed order: query, answered,
 * set_answered, each relying on the times and results the one before it left there. The shared
 * offset is read when the first answer arrives and written after the second is accepted, so an
 * error on the way leaves it as it was.
 */
#include "client/device/time_sync.hpp"

#include <limits>

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "client/device/wire.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client {

std::string to_text(const TimeSyncResult& r) {
  return fmt::format("TimeSyncResult(offset_us={}, round_trip_us={}, synced_at_us={})", r.offset_us,
                     r.round_trip_us, r.synced_at_us);
}

namespace time_sync {
namespace {

constexpr std::string_view kTarget = "kivo_client::time_sync";
namespace fr = core::frame;

// T2 + T3 can reach 2^65 - 2 and the differences can be negative, which no 64-bit type holds.
__extension__ typedef __int128 Wide;

std::int64_t saturate(Wide v) {
  constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v < kMin ? kMin : v > kMax ? kMax : v);
}

// The type is checked first, so the payload of some other answer is not read as a status.
Result<void> check_answer(const fr::Frame& reply, std::uint8_t expected) {
  if (reply.header.msg_type != expected) {
    return std::unexpected(wire::protocol_error(
        fr::ProtocolError::unexpected_response(expected, reply.header.msg_type)));
  }
  return wire::check_status(reply.payload());
}

}  // namespace

static Computed compute_wide(Wide t1, Wide t2, Wide t3, Wide t4, std::int64_t last) {
  const Wide sum = t2 + t3 - t1 - t4;
  Computed c;
  c.drift = saturate(sum / -2);
  c.cumulative = saturate(Wide(last) + Wide(c.drift));
  c.utc_delta = saturate(t4 - t1);
  return c;
}

Computed compute(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4,
                 std::int64_t last) {
  return compute_wide(t1, t2, t3, t4, last);
}

// Signed times widen with their sign, so a T2 of -5 stays -5; passed through the unsigned form it
// would become 2^64 - 5.
Computed compute_signed(std::uint64_t t1, std::int64_t t2, std::int64_t t3, std::uint64_t t4,
                        std::int64_t last) {
  return compute_wide(t1, t2, t3, t4, last);
}

namespace {

/// One exchange's steps and the times they take, shared by the coroutine
/// and the blocking form: the query, then the offset to set from its
/// answer, then the result from the set's answer.
class Steps {
 public:
  Steps(std::uint32_t session_id, std::shared_ptr<std::atomic<std::int64_t>> offset,
        std::shared_ptr<const Clock> clock)
      : session_id_(session_id), offset_(std::move(offset)), clock_(std::move(clock)) {}

  Result<fr::FrameBuilder> query() {
    // Wall time is read before monotonic time here and again in `answered`, so both spans cover
    // nearly the same interval.
    t1_ = clock_->wall_us();
    start_ = clock_->monotonic();
    return fr::request::build_time_sync(session_id_, t1_);
  }

  /// The set request the answer calls for.
  Result<fr::FrameBuilder> answered(const fr::Frame& answer) {
    if (answer.header.msg_type != fr::msg::kTimeSyncResp) {
      return std::unexpected(wire::protocol_error(
          fr::ProtocolError::unexpected_response(fr::msg::kTimeSyncResp, answer.header.msg_type)));
    }
    // Both clocks are read before the payload is parsed, which keeps parsing time out of T4 and
    // the round trip.
    const std::uint64_t t4 = clock_->wall_us();
    const auto end = clock_->monotonic();
    KIVO_TRY(wire::check_status(answer.payload()));
    fr::payload::BodyReader body(answer.payload().subspan(fr::payload::kStatusPrefixSize));
    // Read only to move on to T2; its value is not used, but it must still decode.
    auto first = body.varint<std::uint64_t>();
    auto t2 = body.varint<std::uint64_t>();
    auto t3 = body.varint<std::uint64_t>();
    if (!first || !t2 || !t3) return std::unexpected(wire::deserialize_error());

    rtt_ = end > start_
               ? std::chrono::duration_cast<std::chrono::microseconds>(end - start_).count()
               : 0;
    // The drift adds to the offset in force: with -1000000 set and a device now in step, drift 0
    // keeps -1000000.
    const std::int64_t last = offset_->load();
    computed_ = compute(t1_, *t2, *t3, t4, last);
    t4_ = t4;
    KIVO_DEBUG(kTarget,
               "Time sync: T1={} T2={} T3={} T4={} drift={}us last={}us cumulative_offset={}us "
               "rtt={}us",
               t1_, *t2, *t3, t4, computed_.drift, last, computed_.cumulative, rtt_);
    // A wall clock stepped by 200000 us between T1 and T4 would shift the drift by 100000, so the
    // exchange stops before anything is set. The difference is taken wide because utc_delta may
    // sit at the 64-bit limit.
    const Wide gap = Wide(computed_.utc_delta) - Wide(rtt_);
    if ((gap < 0 ? -gap : gap) > kClockJumpBoundUs) {
      return std::unexpected(ClientError::clock_jump(computed_.utc_delta, rtt_));
    }
    // Sends the whole new offset, not just the drift.
    return fr::request::build_time_offset(session_id_, computed_.cumulative);
  }

  /// Stores the new offset once the device took it.
  Result<TimeSyncResult> set_answered(const fr::Frame& set_answer) {
    KIVO_TRY(check_answer(set_answer, fr::msg::kTimeOffsetResp));
    offset_->store(computed_.cumulative);
    return TimeSyncResult{computed_.cumulative, rtt_, t4_};
  }

 private:
  std::uint32_t session_id_;
  std::shared_ptr<std::atomic<std::int64_t>> offset_;
  std::shared_ptr<const Clock> clock_;
  std::uint64_t t1_ = 0;
  // Kept from the first answer, so the result's time excludes the set request.
  std::uint64_t t4_ = 0;
  std::chrono::steady_clock::time_point start_{};
  std::int64_t rtt_ = 0;
  Computed computed_;
};

}  // namespace

asio::awaitable<Result<TimeSyncResult>> sync_once(MessageManager messages,
                                                  std::uint32_t session_id,
                                                  std::shared_ptr<std::atomic<std::int64_t>> offset,
                                                  std::shared_ptr<const Clock> clock) {
  // Lives in the coroutine frame, so the times survive both suspensions.
  Steps steps(session_id, std::move(offset), std::move(clock));
  KIVO_CO_TRY(query, steps.query());
  KIVO_CO_TRY(answer, co_await messages.request(std::move(query)));
  KIVO_CO_TRY(set, steps.answered(answer));
  KIVO_CO_TRY(set_answer, co_await messages.request(std::move(set)));
  co_return steps.set_answered(set_answer);
}

Result<TimeSyncResult> sync_once_blocking(const MessageManager& messages, std::uint32_t session_id,
                                          std::shared_ptr<std::atomic<std::int64_t>> offset,
                                          std::shared_ptr<const Clock> clock) {
  // Keep this sequence in step with the coroutine above; only the waiting differs.
  Steps steps(session_id, std::move(offset), std::move(clock));
  auto query = KIVO_TRY(steps.query());
  auto answer = KIVO_TRY(messages.request_blocking(std::move(query)));
  auto set = KIVO_TRY(steps.answered(answer));
  auto set_answer = KIVO_TRY(messages.request_blocking(std::move(set)));
  return steps.set_answered(set_answer);
}

}  // namespace time_sync
}  // namespace kivo::client
