#include "zenoh/unicast.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "base/log.hpp"

namespace kz {

std::vector<std::uint8_t> encode_one(const TransportMessage& m) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  encode_transport(w, m);
  return out;
}

void UnicastTransport::close() {
  core_->post([self = shared_from_this()] {
    self->end({false, close_reason::kGeneric, "closed locally"}, true, true);
  });
}

void UnicastTransport::start(MessageHandler handler) {
  handler_ = std::move(handler);
  const auto now = TransportClock::now().time_since_epoch().count();
  last_rx_.store(now);
  last_tx_.store(now);
  {
    std::lock_guard lock(core_->mu);
    ++core_->live_writers;
  }
  auto self = shared_from_this();
  asio::co_spawn(ex_, writer(self), asio::detached);
  if (p_.link->direct_read()) {
    direct_.store(true, std::memory_order_release);
    // What the handshake read beyond its own messages first; arms the wait.
    io_read();
  } else {
    asio::co_spawn(ex_, reader(self), asio::detached);
  }
  asio::co_spawn(ex_, keepalive(self), asio::detached);
  asio::co_spawn(ex_, lease(self), asio::detached);
}

void UnicastTransport::end(const TransportEnd& why, bool send_close, bool session) {
  if (ended_.exchange(true)) return;
  open_.store(false);
  KIVO_DEBUG(kTransportLog, "transport to {} ended: reason {} ({})", p_.zid.to_string(), why.reason,
             why.detail);
  {
    // The writer flushes what is queued (a Close last when asked for), then
    // closes the link.
    std::lock_guard lock(mu_);
    closing_ = true;
    if (send_close) {
      close_open();
      ready_.push_back(encode_one(Close{why.reason, session}));
    }
    wake_writer_locked();
  }
  keepalive_timer_.cancel();
  lease_timer_.cancel();
  if (!send_close) {
    p_.link->close();
  } else {
    // A peer that stops reading cannot hold the link open.
    flush_timer_.expires_after(kCloseFlush);
    flush_timer_.async_wait([link = p_.link](const asio::error_code& ec) {
      if (!ec) link->close();
    });
  }
  core_->transport_ended(shared_from_this(), why);
}

}  // namespace kz
