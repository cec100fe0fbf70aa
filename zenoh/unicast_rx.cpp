#include <fmt/format.h>

#include "base/log.hpp"
#include "zenoh/unicast.hpp"

// Receiving: the reader coroutine, frames, fragment reassembly and delivery
// to the session's handler.
namespace kz {

namespace {

/// Reassembled messages are capped; a larger one is dropped.
constexpr std::size_t kMaxReassembly = 16u << 20;

}  // namespace

void UnicastTransport::deliver(NetworkMessage&& m) {
  if (ended_ || !handler_) return;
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
  end({true, c.reason, "closed by the peer"}, false, false);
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
  while (!r.empty() && !ended_) {
    if ((batch[r.position()] & kIdMask) == tid::kFrame) {
      auto fh = decode_frame_header(r);
      if (!fh) return invalid(fh.error());
      check_sn(fh->reliable, fh->sn);
      // Each message is handed on as soon as it is read: nothing is
      // collected per batch.
      std::size_t first = r.position();
      while (!r.empty() && is_network_id(batch[r.position()]) && !ended_) {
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
  end({false, close_reason::kInvalid, e.message()}, true, true);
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
    self->last_rx_ = TransportClock::now();
    ++self->batches_received_;
    if (self->p_.mode == TransportMode::LowLatency) {
      self->handle_lowlatency(*batch);
    } else {
      self->handle_universal(*batch);
    }
    rx_more_pending = false;
  }
}

}  // namespace kz
