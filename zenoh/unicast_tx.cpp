#include <algorithm>

#include <asio/post.hpp>
#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "zenoh/unicast.hpp"

// Sending: messages go into frames (or fragments) in send order, and out
// either in place, from the sending thread while the link is idle, or by the
// writer coroutine, which owns the link's write side while `writing_` holds.
// Messages sent while a write is in flight gather in one batch.
namespace kz {

namespace {

// Sends closer together than this to a write in place are a burst.
constexpr auto kBurstWindow = std::chrono::microseconds(10);

// Encoding space per thread, so a send allocates nothing once warm.
std::vector<std::uint8_t>& scratch() {
  thread_local std::vector<std::uint8_t> buf;
  buf.clear();
  return buf;
}

}  // namespace

Result<void> UnicastTransport::send(const NetworkMessage& msg, bool express, bool reliable) {
  if (!open_.load()) return fail(ErrorKind::Closed);
  std::vector<std::uint8_t>& bytes = scratch();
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
  stage(bytes, reliable);
  // An express message is never held back for later ones to join it.
  if (express) close_open();
  flush_locked();
  return {};
}

void UnicastTransport::stage(std::span<const std::uint8_t> msg, bool reliable) {
  queued_bytes_ += msg.size();
  if (p_.mode == TransportMode::LowLatency) {
    ready_.emplace_back(msg.begin(), msg.end());
    return;
  }
  // A stream link's length prefix counts against the negotiated size: a
  // peer sizes its read buffer to it, prefix included.
  const std::size_t limit = p_.batch - p_.link->length_prefix();
  if (!open_frame_.empty() && open_reliable_ == reliable &&
      open_frame_.size() + msg.size() <= limit) {
    open_frame_.insert(open_frame_.end(), msg.begin(), msg.end());
    return;
  }
  std::uint32_t& sn = reliable ? tx_sn_reliable_ : tx_sn_best_effort_;
  std::size_t header = 1 + zint_size(sn);
  if (header + msg.size() <= limit) {
    // The open frame cannot take it (full, or the other reliability): a new one.
    close_open();
    open_frame_.reserve(limit);
    Writer w(open_frame_);
    encode_frame_header(w, reliable, sn++);
    open_frame_.insert(open_frame_.end(), msg.begin(), msg.end());
    open_reliable_ = reliable;
    return;
  }
  close_open();
  std::size_t offset = 0;
  bool first = true;
  while (offset < msg.size()) {
    std::vector<std::uint8_t> frag;
    bool marker = first && p_.patch >= 1;
    // Header: id, sn (at most 5 bytes for 32 bits), First marker.
    std::size_t room = limit - (1 + zint_size(sn) + (marker ? 1 : 0));
    std::size_t chunk = std::min(room, msg.size() - offset);
    bool more = offset + chunk < msg.size();
    frag.reserve(limit);
    Writer w(frag);
    encode_fragment_header(w, reliable, more, sn++, marker);
    frag.insert(frag.end(), msg.begin() + static_cast<std::ptrdiff_t>(offset),
                msg.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
    ready_.push_back(std::move(frag));
    offset += chunk;
    first = false;
  }
}

void UnicastTransport::close_open() {
  if (open_frame_.empty()) return;
  ready_.push_back(std::move(open_frame_));
  open_frame_.clear();
}

void UnicastTransport::flush_locked() {
  if (writing_) return;  // the writer takes it with what it writes next
  if (rx_more_pending && core_->io.get_executor().running_in_this_thread()) {
    // More received messages are waiting on the io thread: the writer runs
    // once they are handled, with all they gave rise to in one batch.
    wake_writer_locked();
    return;
  }
  // A sender that writes again right after its last write in place, with
  // nothing read in between, is in a burst: the writer takes over, so the
  // burst leaves in few batches. An answer to what came in (a ping-pong,
  // however fast) is no burst.
  auto now = TransportClock::now();
  const std::uint64_t received = batches_received_.load(std::memory_order_relaxed);
  if (now - last_in_place_ < kBurstWindow && received == received_at_in_place_) {
    last_in_place_ = now;
    wake_writer_locked();
    return;
  }
  last_in_place_ = now;
  received_at_in_place_ = received;
  close_open();
  auto r = p_.link->try_write(ready_);
  if (r && *r != WriteNow::Refused) {
    sent(ready_.size());
    ready_.clear();
    queued_bytes_ = 0;
    if (*r == WriteNow::Sent) return;
  }
  // Refused, partly written or failed: the writer carries on (and ends the
  // transport if the link is broken).
  wake_writer_locked();
}

void UnicastTransport::wake_writer_locked() {
  writing_ = true;
  if (wake_posted_) return;
  wake_posted_ = true;
  if (core_->io.get_executor().running_in_this_thread()) {
    writer_notify_.notify();
  } else {
    core_->post([self = shared_from_this()] { self->writer_notify_.notify(); });
  }
}

void UnicastTransport::enqueue(const TransportMessage& m) {
  std::lock_guard lock(mu_);
  close_open();
  ready_.push_back(encode_one(m));
  wake_writer_locked();
}

void UnicastTransport::sent(std::size_t batches) {
  last_tx_.store(TransportClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  batches_sent_.fetch_add(batches, std::memory_order_relaxed);
}

asio::awaitable<bool> UnicastTransport::drain() {
  // The first round writes even when nothing is queued: a write in place
  // may have left part of a batch with the link.
  for (bool first = true;; first = false) {
    std::vector<std::vector<std::uint8_t>> batches;
    {
      std::lock_guard lock(mu_);
      wake_posted_ = false;
      close_open();
      batches.swap(ready_);
      queued_bytes_ = 0;
      if (batches.empty() && !first) {
        writing_ = false;
        co_return true;
      }
    }
    auto r = co_await p_.link->write_many(batches);
    if (!r) {
      KIVO_DEBUG(kTransportLog, "write to {} failed: {}", p_.zid.to_string(), r.error().message());
      end({false, close_reason::kGeneric, "link lost: " + r.error().message()}, false, false);
      co_return false;
    }
    sent(batches.size());
  }
}

asio::awaitable<void> UnicastTransport::writer(std::shared_ptr<UnicastTransport> self) {
  for (;;) {
    co_await self->writer_notify_.wait();
    bool ok = co_await self->drain();
    if (!ok || self->ended_) {
      // What was queued, a Close last when asked for, is out.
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

}  // namespace kz
