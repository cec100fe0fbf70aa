#include <algorithm>
#include <vector>

#include <asio/post.hpp>
#include <fmt/core.h>

#include "base/async.hpp"
#include "base/channel/wait_list.hpp"
#include "base/log.hpp"
#include "zenoh/unicast.hpp"

// Receiving: the reader coroutine, frames, fragment reassembly and delivery
// to the session's handler.
namespace kz {

namespace {

/// Reassembled messages are capped; a larger one is dropped.
constexpr std::size_t kMaxReassembly = 16u << 20;
/// Reads per turn: a link that never runs dry still lets its reader go,
/// and the io thread see to its other links and timers.
constexpr int kReadsPerTurn = 16;
/// How long a link the io thread found streaming (several batches in a
/// turn) stays with it: a waiting thread that read it instead would take
/// on the stream's reading beside its own consuming, one thread doing what
/// two did side by side.
constexpr auto kStreamHold = std::chrono::milliseconds(1);

/// Turns the calling thread holds (a handler may wait on the session
/// again; it reads no link then, as its turn is not over).
thread_local int t_turns = 0;

}  // namespace

void UnicastTransport::end_from_reader(const TransportEnd& why, bool send_close, bool session) {
  if (core_->io.get_executor().running_in_this_thread()) return end(why, send_close, session);
  rx_stop_.store(true);
  core_->post([self = shared_from_this(), why, send_close, session] {
    self->end(why, send_close, session);
  });
}

void UnicastTransport::deliver(NetworkMessage&& m) {
  if (stopped() || !handler_) return;
  try {
    handler_(std::move(m));
  } catch (const std::exception& e) {
    // A throwing handler must not take the io thread down with it.
    KIVO_ERROR(kTransportLog, "message handler for {} threw: {}", p_.zid.to_string(), e.what());
  }
}

void UnicastTransport::check_sn(bool reliable, std::uint64_t sn) {
  std::uint32_t& expected = reliable ? rx_sn_reliable_ : rx_sn_best_effort_;
  if (reliable && sn != expected) {
    KIVO_DEBUG(kTransportLog, "sn gap from {}: {} expected {}", p_.zid.to_string(), sn, expected);
  }
  expected = static_cast<std::uint32_t>(sn + 1);
}

void UnicastTransport::on_close_received(const Close& c) {
  end_from_reader({true, c.reason, "closed by the peer"}, false, false);
}

void UnicastTransport::handle_lowlatency(const base::Bytes& batch) {
  if (batch.empty()) return;
  Reader r(batch);
  if (is_network_id(batch[0])) {
    auto m = decode_network(r);
    if (!m) return drop_message(m.error());
    rx_more_pending = p_.link->more_buffered();
    if (*m) deliver(std::move(**m));
    return;
  }
  auto t = decode_transport(r);
  if (!t) return invalid(t.error());
  if (!*t) return;
  if (std::holds_alternative<KeepAlive>(**t)) {
    ++keepalives_received_;
  } else if (const auto* c = std::get_if<Close>(&**t)) {
    on_close_received(*c);
  }
}

void UnicastTransport::handle_universal(const base::Bytes& batch) {
  Reader r(batch);
  while (!r.empty() && !stopped()) {
    if ((batch[r.position()] & kIdMask) == tid::kFrame) {
      auto fh = decode_frame_header(r);
      if (!fh) return invalid(fh.error());
      check_sn(fh->reliable, fh->sn);
      // Each message is handed on as soon as it is read: nothing is
      // collected per batch.
      std::size_t first = r.position();
      while (!r.empty() && is_network_id(batch[r.position()]) && !stopped()) {
        auto n = decode_network(r);
        // Messages carry no length, so what follows a bad one in this
        // batch cannot be found: it is lost, the transport stays.
        if (!n) return drop_message(n.error());
        rx_more_pending = !r.empty() || p_.link->more_buffered();
        if (*n) deliver(std::move(**n));
      }
      if (r.position() == first) return invalid(Error(ErrorKind::Truncated, "empty frame"));
      continue;
    }
    auto m = decode_transport(r);
    if (!m) return invalid(m.error());
    if (!*m) continue;
    if (auto* frag = std::get_if<Fragment>(&**m)) {
      rx_more_pending = !r.empty() || p_.link->more_buffered();
      on_fragment(*frag);
    } else if (std::holds_alternative<KeepAlive>(**m)) {
      ++keepalives_received_;
    } else if (const auto* c = std::get_if<Close>(&**m)) {
      on_close_received(*c);
    } else {
      KIVO_DEBUG(kTransportLog, "ignoring a handshake message from {}", p_.zid.to_string());
    }
  }
}

void UnicastTransport::on_fragment(const Fragment& f) {
  Defrag& d = f.reliable ? defrag_reliable_ : defrag_best_effort_;
  check_sn(f.reliable, f.sn);
  if (f.drop) {
    d.reset();
    d.overflow = false;
    return;
  }
  if (f.first) {
    d.reset();
    d.overflow = false;
    d.active = true;
  } else if (!d.active) {
    // Without markers (patch 0) a chain starts with any fragment after a
    // complete one; with markers a stray middle piece is dropped.
    if (p_.patch >= 1 || d.overflow) {
      if (!f.more) d.overflow = false;
      return;
    }
    d.active = true;
  } else if (f.sn != d.next_sn) {
    KIVO_DEBUG(kTransportLog, "fragment gap from {}: sn {} expected {}", p_.zid.to_string(), f.sn,
               d.next_sn);
    d.reset();
    return;
  }
  d.next_sn = (f.sn + 1) & 0xffffffffu;
  if (d.buf.size() + f.payload.size() > kMaxReassembly) {
    KIVO_WARN(kTransportLog, "dropping a message from {} larger than {} bytes", p_.zid.to_string(),
              kMaxReassembly);
    d.reset();
    d.overflow = f.more;
    return;
  }
  d.buf.insert(d.buf.end(), f.payload.begin(), f.payload.end());
  if (f.more) return;
  Reader r(base::Bytes(std::move(d.buf)));
  d.reset();
  auto m = decode_network(r);
  if (!m) return drop_message(m.error());
  if (*m) deliver(std::move(**m));
}

void UnicastTransport::drop_message(const Error& e) {
  // One bad message from a peer costs that message, not the transport.
  KIVO_WARN(kTransportLog, "dropping an undecodable message from {}: {}", p_.zid.to_string(),
            e.message());
}

void UnicastTransport::invalid(const Error& e) {
  KIVO_WARN(kTransportLog, "invalid message from {}: {}", p_.zid.to_string(), e.message());
  end_from_reader({false, close_reason::kInvalid, e.message()}, true, true);
}

void UnicastTransport::handle_batch(const base::Bytes& batch) {
  last_rx_.store(TransportClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  ++batches_received_;
  if (p_.mode == TransportMode::LowLatency) {
    handle_lowlatency(batch);
  } else {
    handle_universal(batch);
  }
  rx_more_pending = false;
}

asio::awaitable<void> UnicastTransport::reader(std::shared_ptr<UnicastTransport> self) {
  while (!self->ended_) {
    auto batch = co_await self->p_.link->read();
    if (self->ended_) break;
    if (!batch) {
      self->end({false, close_reason::kGeneric, "link lost: " + batch.error().message()}, false,
                false);
      break;
    }
    self->handle_batch(*batch);
  }
}

// ---- links any thread may read ------------------------------------------------
//
// The link is read in turns, one reader at a time, by the io thread or by
// threads blocked on what the transport brings (`read_here`). While such a
// thread polls the link (it holds it, `acquire_fd`), the io thread leaves
// the link to it: woken by the same bytes, it finds the link held, stops
// waiting on it ("parks") and reads nothing, and the last holder to let go
// arms the io thread's wait again. A waiting thread that reads its answer
// is then woken by the socket alone, and the io thread by at most the
// same bytes. Arming re-checks readiness, so nothing that came meanwhile
// is missed; a holder's own poll is level-triggered.

void UnicastTransport::arm_readable() {
  p_.link->wait_readable([self = shared_from_this()](const std::error_code& ec) {
    if (self->ended_) return;
    if (ec) {
      self->end({false, close_reason::kGeneric, "link lost: tcp read: " + ec.message()}, false,
                false);
      return;
    }
    self->io_read();
  });
}

void UnicastTransport::io_read() {
  if (stopped()) return;
  {
    std::lock_guard lock(gate_);
    if (reading_ || holders_ > 0) {
      io_parked_ = true;
      return;
    }
    reading_ = true;
  }
  turn_batches_ = 0;
  const bool more = read_batches();
  if (more || turn_batches_ > 2) {
    // A stream, not an exchange (a reply and its end come together): it
    // stays with this thread, which hands on what it reads while the
    // consumers take it.
    streaming_until_.store((TransportClock::now() + kStreamHold).time_since_epoch().count(),
                           std::memory_order_relaxed);
  }
  const bool park = end_turn(true, more);
  if (stopped() || park) return;
  if (more) {
    // No readiness comes for bytes already there.
    core_->post([self = shared_from_this()] { self->io_read(); });
  } else {
    arm_readable();
  }
}

bool UnicastTransport::read_batches() {
  const bool streaming = TransportClock::now().time_since_epoch().count() <
                         streaming_until_.load(std::memory_order_relaxed);
  // The io thread reads a stream a read at a time, so the writers it feeds
  // (a router's, a reply's) run between its reads.
  const bool io = core_->io.get_executor().running_in_this_thread();
  auto more = p_.link->read_now(
      [this](base::Bytes batch) {
        ++turn_batches_;
        handle_batch(batch);
        return !stopped();
      },
      streaming && io ? 1 : kReadsPerTurn, streaming);
  if (!more) {
    if (!stopped()) {
      end_from_reader({false, close_reason::kGeneric, "link lost: " + more.error().message()},
                      false, false);
    }
    return false;
  }
  return *more && !stopped();
}

bool UnicastTransport::end_turn(bool io, bool more) {
  std::vector<std::shared_ptr<base::detail::WakeFd>> tell;
  bool park = false;
  {
    std::lock_guard lock(gate_);
    reading_ = false;
    tell.swap(busy_wakes_);
    // Parked in the same step, or a holder letting go meanwhile would
    // leave it parked with no one to arm it.
    park = io && holders_ > 0 && !more;
    if (park) io_parked_ = true;
  }
  for (const auto& w : tell) w->signal();
  return park;
}

int UnicastTransport::acquire_fd() {
  if (!direct_.load(std::memory_order_acquire) || stopped()) return -1;
  if (TransportClock::now().time_since_epoch().count() <
      streaming_until_.load(std::memory_order_relaxed)) {
    return -1;
  }
  const int fd = p_.link->acquire_fd();
  if (fd < 0) return -1;
  std::lock_guard lock(gate_);
  ++holders_;
  return fd;
}

void UnicastTransport::release_fd() {
  bool rearm = false;
  {
    std::lock_guard lock(gate_);
    rearm = --holders_ == 0 && io_parked_ && !reading_;
    if (rearm) io_parked_ = false;
  }
  // The socket's operations are the io thread's.
  if (rearm && !stopped()) {
    core_->post([self = shared_from_this()] {
      if (!self->stopped()) self->arm_readable();
    });
  }
  if (p_.link->release_fd()) {
    // Not run once the io is gone: the socket then closes with the link.
    core_->post([link = p_.link] { link->finish_close(); });
  }
}

ReadHere UnicastTransport::read_here(const std::shared_ptr<base::detail::WakeFd>& wake) {
  if (!direct_.load(std::memory_order_acquire)) return ReadHere::NotHere;
  if (stopped()) return ReadHere::Ended;
  {
    std::lock_guard lock(gate_);
    // A handler on this thread waiting again reads nothing: its turn is not over.
    if (reading_ || t_turns > 0) {
      if (std::ranges::find(busy_wakes_, wake) == busy_wakes_.end()) busy_wakes_.push_back(wake);
      return ReadHere::Busy;
    }
    reading_ = true;
  }
  ++t_turns;
  (void)read_batches();  // bytes left keep the descriptor readable for the next poll
  --t_turns;
  end_turn(false, false);
  return stopped() ? ReadHere::Ended : ReadHere::Done;
}

}  // namespace kz
