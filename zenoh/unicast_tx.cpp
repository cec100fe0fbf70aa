#include <algorithm>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "zenoh/unicast.hpp"

// Sending: the queue fed by `send`, batching into frames and fragments, and
// the writer coroutine that owns the link's write side.
namespace kz {

Result<void> UnicastTransport::send(const NetworkMessage& msg, bool express, bool reliable) {
  if (!open_.load()) return fail(ErrorKind::Closed);
  std::vector<std::uint8_t> bytes;
  Writer w(bytes);
  std::uint8_t qos = network_qos(msg);
  if (express && (qos & kQosExpress) == 0) {
    NetworkMessage copy = msg;
    set_network_qos(copy, static_cast<std::uint8_t>(qos | kQosExpress));
    encode_network(w, copy);
  } else {
    encode_network(w, msg);
  }
  if (p_.mode == TransportMode::LowLatency && bytes.size() > p_.batch) {
    // Lowlatency carries no fragments: refuse rather than cut the message.
    return fail(ErrorKind::TooLarge,
                fmt::format("message of {} bytes exceeds the lowlatency limit of {} bytes",
                            bytes.size(), p_.batch));
  }
  std::lock_guard lock(mu_);
  if (closing_) return fail(ErrorKind::Closed);
  // Only data pushes give way to a full queue: losing a declaration or a
  // query's answer would leave the other side wrong, not just behind.
  if (std::holds_alternative<Push>(msg) &&
      queued_bytes_ + bytes.size() > core_->opts.max_queued_bytes) {
    return fail(ErrorKind::Congested, fmt::format("{} bytes queued", queued_bytes_));
  }
  queued_bytes_ += bytes.size();
  (express ? express_ : normal_).push_back({std::move(bytes), reliable});
  if (!wake_posted_) {
    wake_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->writer_notify_.notify(); });
  }
  return {};
}

std::uint32_t UnicastTransport::next_sn(bool reliable) {
  std::uint32_t& sn = reliable ? tx_sn_reliable_ : tx_sn_best_effort_;
  return sn++;
}

std::vector<std::vector<std::uint8_t>> UnicastTransport::build_batches(std::deque<Pending>& queue) {
  std::vector<std::vector<std::uint8_t>> out;
  // A stream link's length prefix counts against the negotiated size: a
  // peer sizes its read buffer to it, prefix included.
  const std::size_t limit = p_.batch - p_.link->length_prefix();
  if (p_.mode == TransportMode::LowLatency) {
    for (auto& m : queue) out.push_back(std::move(m.bytes));
    return out;
  }
  std::vector<std::uint8_t> batch;
  int frame_reliable = -1;  // the frame open at the end of `batch`: -1 none, 0/1
  auto flush = [&] {
    if (!batch.empty()) out.push_back(std::move(batch));
    batch.clear();
    frame_reliable = -1;
  };
  for (auto& m : queue) {
    if (frame_reliable == (m.reliable ? 1 : 0) && batch.size() + m.bytes.size() <= limit) {
      batch.insert(batch.end(), m.bytes.begin(), m.bytes.end());
      continue;
    }
    std::uint32_t sn_peek = m.reliable ? tx_sn_reliable_ : tx_sn_best_effort_;
    std::size_t header = 1 + zint_size(sn_peek);
    if (header + m.bytes.size() <= limit) {
      if (batch.size() + header + m.bytes.size() > limit) flush();
      Writer w(batch);
      encode_frame_header(w, m.reliable, next_sn(m.reliable));
      batch.insert(batch.end(), m.bytes.begin(), m.bytes.end());
      frame_reliable = m.reliable ? 1 : 0;
      continue;
    }
    flush();
    std::size_t offset = 0;
    bool first = true;
    while (offset < m.bytes.size()) {
      std::vector<std::uint8_t> frag;
      std::uint32_t sn = next_sn(m.reliable);
      // Header: id, sn (at most 5 bytes for 32 bits), First marker.
      std::size_t room = limit - (1 + zint_size(sn) + (first && p_.patch >= 1 ? 1 : 0));
      std::size_t chunk = std::min(room, m.bytes.size() - offset);
      bool more = offset + chunk < m.bytes.size();
      Writer w(frag);
      encode_fragment_header(w, m.reliable, more, sn, first && p_.patch >= 1);
      frag.insert(frag.end(), m.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                  m.bytes.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
      out.push_back(std::move(frag));
      offset += chunk;
      first = false;
    }
  }
  flush();
  return out;
}

asio::awaitable<void> UnicastTransport::writer(std::shared_ptr<UnicastTransport> self) {
  for (;;) {
    co_await self->writer_notify_.wait();
    std::deque<Pending> queue;
    {
      std::lock_guard lock(self->mu_);
      queue = std::move(self->express_);
      self->express_.clear();
      for (auto& m : self->normal_) queue.push_back(std::move(m));
      self->normal_.clear();
      self->wake_posted_ = false;
      self->queued_bytes_ = 0;
    }
    bool ok = true;
    auto batches = self->build_batches(queue);
    if (!batches.empty()) ok = co_await self->write_batches(batches);
    if (ok && self->keepalive_due_ && !self->ended_) {
      self->keepalive_due_ = false;
      ok = co_await self->write_batch(encode_one(KeepAlive{}));
      if (ok) ++self->keepalives_sent_;
    }
    if (!ok || self->ended_) {
      if (ok && self->close_msg_) co_await self->write_batch(encode_one(*self->close_msg_));
      self->p_.link->close();
      self->flush_timer_.cancel();
      break;
    }
  }
  {
    std::lock_guard lock(self->core_->mu);
    --self->core_->live_writers;
    self->core_->cv.notify_all();
  }
}

asio::awaitable<bool> UnicastTransport::write_batch(const std::vector<std::uint8_t>& batch) {
  co_return co_await write_batches(std::span(&batch, 1));
}

asio::awaitable<bool> UnicastTransport::write_batches(std::span<const std::vector<std::uint8_t>> batches) {
  auto r = co_await p_.link->write_many(batches);
  if (!r) {
    KIVO_DEBUG(kTransportLog, "write to {} failed: {}", p_.zid.to_string(), r.error().message());
    end({false, close_reason::kGeneric, "link lost: " + r.error().message()}, false, false);
    co_return false;
  }
  last_tx_ = TransportClock::now();
  batches_sent_ += batches.size();
  co_return true;
}

}  // namespace kz
