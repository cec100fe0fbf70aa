#include "client/device/time_sync.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "client/device/wire.hpp"
#include "core/frame/messages.hpp"
#include "core/varint.hpp"

namespace kivo::client {

std::string to_text(const TimeSyncResult& r) {
  return fmt::format("TimeSyncResult(offset_us={}, round_trip_us={}, synced_at_us={})", r.offset_us,
                     r.round_trip_us, r.synced_at_us);
}

namespace time_sync {
namespace {

constexpr std::string_view kTarget = "kivo_client::time_sync";
namespace fr = core::frame;
namespace vi = core::varint;

__extension__ typedef __int128 Wide;

std::int64_t saturate(Wide v) {
  constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v < kMin ? kMin : v > kMax ? kMax : v);
}

// Payload: 0x01 then one varint.
Result<fr::FrameBuilder> one_varint_request(std::uint8_t msg_type, std::uint32_t session,
                                            std::uint64_t value) {
  std::array<std::uint8_t, 1 + vi::kMaxBytes<std::uint64_t>> buf{};
  buf[0] = fr::kRequestPrefix;
  const std::size_t n = 1 + vi::encode(value, buf.data() + 1);
  return wire::build_request(msg_type, session, 0, std::span(buf).first(n));
}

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

Computed compute_signed(std::uint64_t t1, std::int64_t t2, std::int64_t t3, std::uint64_t t4,
                        std::int64_t last) {
  return compute_wide(t1, t2, t3, t4, last);
}

asio::awaitable<Result<TimeSyncResult>> sync_once(MessageManager messages,
                                                  std::uint32_t session_id,
                                                  std::shared_ptr<std::atomic<std::int64_t>> offset,
                                                  std::shared_ptr<const Clock> clock) {
  const std::uint64_t t1 = clock->wall_us();
  const auto start = clock->monotonic();
  KIVO_CO_TRY(query, one_varint_request(fr::msg::kTimeSync, session_id, t1));
  KIVO_CO_TRY(answer, co_await messages.request(std::move(query)));
  if (answer.header.msg_type != fr::msg::kTimeSyncResp) {
    co_return std::unexpected(wire::protocol_error(
        fr::ProtocolError::unexpected_response(fr::msg::kTimeSyncResp, answer.header.msg_type)));
  }
  const std::uint64_t t4 = clock->wall_us();
  const auto end = clock->monotonic();
  KIVO_CO_TRY_VOID(wire::check_status(answer.payload()));
  fr::payload::BodyReader body(answer.payload().subspan(fr::payload::kStatusPrefixSize));
  auto first = body.varint<std::uint64_t>();
  auto t2 = body.varint<std::uint64_t>();
  auto t3 = body.varint<std::uint64_t>();
  if (!first || !t2 || !t3) co_return std::unexpected(wire::deserialize_error());

  const std::int64_t rtt =
      end > start ? std::chrono::duration_cast<std::chrono::microseconds>(end - start).count() : 0;
  const std::int64_t last = offset->load();
  const Computed c = compute(t1, *t2, *t3, t4, last);
  KIVO_DEBUG(kTarget,
             "Time sync: T1={} T2={} T3={} T4={} drift={}us last={}us cumulative_offset={}us "
             "rtt={}us",
             t1, *t2, *t3, t4, c.drift, last, c.cumulative, rtt);
  const Wide gap = Wide(c.utc_delta) - Wide(rtt);
  if ((gap < 0 ? -gap : gap) > kClockJumpBoundUs) {
    co_return std::unexpected(ClientError::clock_jump(c.utc_delta, rtt));
  }

  KIVO_CO_TRY(set, one_varint_request(fr::msg::kTimeOffset, session_id, vi::zigzag(c.cumulative)));
  KIVO_CO_TRY(set_answer, co_await messages.request(std::move(set)));
  KIVO_CO_TRY_VOID(check_answer(set_answer, fr::msg::kTimeOffsetResp));
  offset->store(c.cumulative);
  co_return TimeSyncResult{c.cumulative, rtt, t4};
}

}  // namespace time_sync
}  // namespace kivo::client
