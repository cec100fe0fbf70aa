#include "client/zenoh/time_sync.hpp"

#include <array>
#include <cstring>

#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/zenoh/proxy.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client::proxy {
namespace {

constexpr std::string_view kTarget = "kivo_client::backend";
constexpr std::size_t kProbeReplySize = 16;

std::int64_t le_i64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<std::int64_t>(v);
}

base::Bytes le_bytes(std::int64_t value) {
  std::vector<std::uint8_t> out(8);
  auto v = static_cast<std::uint64_t>(value);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return base::Bytes(std::move(out));
}

ClientError as_client(const ZenohProxyError& e) { return ClientError::network(e); }

asio::awaitable<Result<TimeSyncResult>> exchange(std::string device, SessionHandle session,
                                                 const NetworkClock& state) {
  const std::string key = time_sync_key(device);
  const Clock& clock = *state.clock;
  const std::uint64_t t1 = clock.wall_us();
  const auto start = clock.monotonic();
  KIVO_CO_TRY_MAP(probe,
                  co_await first_reply(session, key, base::Bytes::copy_from("probe"),
                                       "time probe error: {}"),
                  as_client);
  if (probe.size() < kProbeReplySize) {
    co_return std::unexpected(ClientError::network(ZenohProxyError::query_failed(
        fmt::format("time probe: short reply ({} bytes, expected 16)", probe.size()))));
  }
  const std::int64_t ta = le_i64(probe.data());
  const std::int64_t tb = le_i64(probe.data() + 8);
  const std::uint64_t t4 = clock.wall_us();
  const std::int64_t mono =
      std::chrono::duration_cast<std::chrono::microseconds>(clock.monotonic() - start).count();
  const auto c = time_sync::compute_signed(t1, ta, tb, t4, state.offset_us.load());
  const std::int64_t gap = c.utc_delta - mono;
  if (gap > time_sync::kClockJumpBoundUs || gap < -time_sync::kClockJumpBoundUs) {
    co_return std::unexpected(ClientError::clock_jump(c.utc_delta, mono));
  }
  KIVO_CO_TRY_MAP(applied,
                  co_await first_reply(session, key, le_bytes(c.cumulative), "time apply error: {}"),
                  as_client);
  if (std::string_view(reinterpret_cast<const char*>(applied.data()), applied.size()) != "ok") {
    co_return std::unexpected(ClientError::network(ZenohProxyError::query_failed(
        fmt::format("time apply rejected: {}", core::frame::utf8_lossy(applied)))));
  }
  co_return TimeSyncResult{c.cumulative, mono, t4};
}

}  // namespace

asio::awaitable<Result<TimeSyncResult>> time_sync(std::string device, SessionHandle session,
                                                  std::shared_ptr<NetworkClock> clock) {
  auto guard = co_await clock->exchange.lock();
  auto result = co_await exchange(std::move(device), std::move(session), *clock);
  if (result) clock->offset_us.store(result->offset_us);
  co_return result;
}

asio::awaitable<void> auto_time_sync(std::string device, SessionHandle session,
                                     std::shared_ptr<NetworkClock> clock,
                                     std::chrono::steady_clock::duration period) {
  auto first = co_await time_sync(device, session, clock);
  if (!first) {
    KIVO_DEBUG(kTarget, "zenoh time-sync unavailable, auto-sync disabled: {}",
               first.error().message());
    co_return;
  }
  KIVO_DEBUG(kTarget, "zenoh time-sync (initial): offset={}us rtt={}us", first->offset_us,
             first->round_trip_us);
  for (;;) {
    co_await base::sleep_for(period);
    auto next = co_await time_sync(device, session, clock);
    if (next) {
      KIVO_DEBUG(kTarget, "zenoh auto time-sync: offset={}us rtt={}us", next->offset_us,
                 next->round_trip_us);
    } else {
      KIVO_WARN(kTarget, "zenoh auto time-sync failed (retry in {}s): {}",
                std::chrono::duration_cast<std::chrono::seconds>(period).count(),
                next.error().message());
    }
  }
}

}  // namespace kivo::client::proxy
