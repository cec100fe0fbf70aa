#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "zenoh/unicast.hpp"

// Keep-alive and lease: a KeepAlive when nothing went out for a quarter of
// our lease, and the end of the transport when nothing came in for the
// remote's.
namespace kz {

asio::awaitable<void> UnicastTransport::keepalive(std::shared_ptr<UnicastTransport> self) {
  const auto interval = std::chrono::milliseconds(std::max<std::uint64_t>(1, self->p_.our_lease_ms / 4));
  auto last_tx = [&] {
    return TransportClock::time_point(TransportClock::duration(self->last_tx_.load()));
  };
  while (!self->ended_) {
    self->keepalive_timer_.expires_at(last_tx() + interval);
    asio::error_code ec;
    co_await self->keepalive_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (self->ended_) break;
    auto now = TransportClock::now();
    if (now - last_tx() >= interval) {
      // Counted as sent from here on, so one is queued per interval.
      self->last_tx_.store(now.time_since_epoch().count());
      self->enqueue(KeepAlive{});
      ++self->keepalives_sent_;
    }
  }
}

asio::awaitable<void> UnicastTransport::lease(std::shared_ptr<UnicastTransport> self) {
  const auto lease = std::chrono::milliseconds(self->p_.remote_lease_ms);
  // Any thread that reads the link sets it.
  auto last_rx = [&] {
    return TransportClock::time_point(TransportClock::duration(self->last_rx_.load()));
  };
  while (!self->ended_) {
    self->lease_timer_.expires_at(last_rx() + lease);
    asio::error_code ec;
    co_await self->lease_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (self->ended_) break;
    if (TransportClock::now() - last_rx() >= lease) {
      KIVO_INFO(kTransportLog, "lease of {} expired after {} ms", self->p_.zid.to_string(),
                self->p_.remote_lease_ms);
      self->end({false, close_reason::kExpired, "lease expired"}, true, true);
      break;
    }
  }
}

}  // namespace kz
