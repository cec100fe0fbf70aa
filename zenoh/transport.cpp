/*
 * Opens, accepts and runs unicast transports over links on one io thread per manager. A link goes
 * through a four-message handshake, is registered under the remote zid, announced to on_open and
 * then served by four coroutines: writer, reader, keepalive and lease. Senders encode a message on
 * their own thread and queue it under a mutex; the writer packs the queue into batches, and the
 * reader hands incoming messages to the handler. A transport that ends leaves the map, reports to
 * on_close and has its writer send a last Close where one is due.
 */
#include "zenoh/transport.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "zenoh/link.hpp"
#include "zenoh/notify.hpp"

namespace kz {

namespace {

constexpr const char* kLog = "zenoh_transport";
using Clock = std::chrono::steady_clock;
/// Reassembled messages are capped; a larger one is dropped.
constexpr std::size_t kMaxReassembly = 16u << 20;
/// How long a closing transport may take to flush its Close.
constexpr auto kCloseFlush = std::chrono::milliseconds(500);

std::vector<std::uint8_t> encode_one(const TransportMessage& m) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  encode_transport(w, m);
  return out;
}

std::uint32_t random_u32() {
  std::random_device rd;
  return static_cast<std::uint32_t>(rd());
}

base::Bytes random_cookie() {
  std::random_device rd;
  std::vector<std::uint8_t> c(16);
  for (auto& b : c) b = static_cast<std::uint8_t>(rd());
  return base::Bytes(std::move(c));
}

}  // namespace

std::string_view transport_mode_name(TransportMode m) {
  switch (m) {
    case TransportMode::Universal:
      return "universal";
    case TransportMode::LowLatency:
      return "lowlatency";
  }
  return "unknown";
}

class UnicastTransport;

// State shared by the manager, its io thread and its transports, each of which holds a shared_ptr
// to it, so it lives until the last one lets go. opts and cbs are set before the thread starts and
// only read afterwards, without a lock.
struct TransportManager::Core : std::enable_shared_from_this<TransportManager::Core> {
  TransportManagerOptions opts;
  TransportCallbacks cbs;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<Zid, std::shared_ptr<UnicastTransport>> transports;  // guarded by mu
  std::vector<std::string> locators;                            // guarded by mu
  // Counts writer coroutines from start() until they leave. Shutdown waits for zero because a
  // transport is out of the map before its Close has been written.
  std::size_t live_writers = 0;                                 // guarded by mu

  // io thread only
  std::vector<std::shared_ptr<Listener>> listeners;
  std::size_t pending_handshakes = 0;
  // Links in a handshake in either direction, which have no running transport yet; shutdown closes
  // them through this set.
  std::set<std::shared_ptr<Link>> handshaking;
  // Set when io.run() returns. shutdown can wait on it with a time limit, which std::thread::join
  // doesn't offer.
  std::promise<void> thread_done;

  void on_link(std::shared_ptr<Link> link);
  void transport_ended(const std::shared_ptr<UnicastTransport>& t, const TransportEnd& end);
};

using Core = TransportManager::Core;

// What a handshake agreed on. our_lease_ms sets the pace of our keepalives, remote_lease_ms how
// long the peer may stay silent; tx_sn and rx_sn are the first sequence numbers in each direction.
struct TransportParams {
  std::shared_ptr<Link> link;
  Zid zid;
  WhatAmI whatami = WhatAmI::Peer;
  TransportMode mode = TransportMode::Universal;
  std::uint16_t batch = kDefaultBatchSize;
  std::uint64_t patch = 0;
  std::uint64_t our_lease_ms = 0;
  std::uint64_t remote_lease_ms = 0;
  std::uint32_t tx_sn = 0;
  std::uint32_t rx_sn = 0;
};

// send, close and the getters may be called from other threads; what touches the queues takes mu_,
// and the rest of the changing state belongs to the io thread or is atomic. The life of a
// transport is construction in register_transport, start from announce, and a single end.
class UnicastTransport final : public Transport,
                               public std::enable_shared_from_this<UnicastTransport> {
 public:
  UnicastTransport(std::shared_ptr<Core> core, TransportParams p)
      : core_(core),
        ex_(core->io.get_executor()),
        p_(std::move(p)),
        writer_notify_(ex_),
        keepalive_timer_(ex_),
        lease_timer_(ex_),
        flush_timer_(ex_),
        tx_sn_reliable_(p_.tx_sn),
        tx_sn_best_effort_(p_.tx_sn),
        rx_sn_reliable_(p_.rx_sn),
        rx_sn_best_effort_(p_.rx_sn) {}

  const Zid& remote_zid() const override { return p_.zid; }
  WhatAmI remote_whatami() const override { return p_.whatami; }
  TransportMode mode() const override { return p_.mode; }
  std::uint16_t batch_size() const override { return p_.batch; }
  std::uint64_t patch() const override { return p_.patch; }
  std::uint64_t remote_lease_ms() const override { return p_.remote_lease_ms; }
  const std::string& link_text() const override { return p_.link->describe(); }
  bool is_open() const override { return open_.load(); }

  TransportStats stats() const override {
    return {batches_sent_.load(), batches_received_.load(), keepalives_sent_.load(),
            keepalives_received_.load()};
  }

  // Success means queued, not written: a later link failure shows up only through on_close. The
  // message is encoded before mu_ is taken, so a large one doesn't hold up other senders.
  Result<void> send(const NetworkMessage& msg, bool express, bool reliable) override {
    if (!open_.load()) return fail(ErrorKind::Closed);
    std::vector<std::uint8_t> bytes;
    Writer w(bytes);
    std::uint8_t qos = network_qos(msg);
    // The flag has to be in the encoded message as well as decide the queue. `msg` is const, so a
    // copy is made, but only when the flag isn't set already.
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
    // end() may have run since the check of open_ above. It sets closing_ under this mutex, so
    // nothing can enter the queues once it's set.
    if (closing_) return fail(ErrorKind::Closed);
    // Only data pushes give way to a full queue: losing a declaration or a
    // query's answer would leave the other side wrong, not just behind.
    if (std::holds_alternative<Push>(msg) &&
        queued_bytes_ + bytes.size() > core_->opts.max_queued_bytes) {
      return fail(ErrorKind::Congested, fmt::format("{} bytes queued", queued_bytes_));
    }
    // Messages exempt from the limit count too, so a burst of declarations can make the next Push
    // fail as congested.
    queued_bytes_ += bytes.size();
    (express ? express_ : normal_).push_back({std::move(bytes), reliable});
    // One wake-up serves all messages queued until the writer takes them: three quick sends post
    // once. The notify itself is posted because writer_notify_ belongs to the io thread.
    if (!wake_posted_) {
      wake_posted_ = true;
      asio::post(ex_, [self = shared_from_this()] { self->writer_notify_.notify(); });
    }
    return {};
  }

  void close() override {
    asio::post(ex_, [self = shared_from_this()] {
      self->end({false, close_reason::kGeneric, "closed locally"}, true, true);
    });
  }

  /// Starts the tasks; call on the io thread once registered.
  void start(MessageHandler handler) {
    handler_ = std::move(handler);
    // Both timers count from these points, so they must be set before the tasks run; a default
    // time_point would look like a long silence.
    last_rx_ = last_tx_ = Clock::now();
    {
      std::lock_guard lock(core_->mu);
      ++core_->live_writers;
    }
    auto self = shared_from_this();
    asio::co_spawn(ex_, writer(self), asio::detached);
    asio::co_spawn(ex_, reader(self), asio::detached);
    asio::co_spawn(ex_, keepalive(self), asio::detached);
    asio::co_spawn(ex_, lease(self), asio::detached);
  }

  /// Ends the transport once; io thread only. With `send_close` the writer
  /// flushes what is queued, then a Close, before the link closes.
  void end(const TransportEnd& why, bool send_close, bool session) {
    // A failed write, a failed read, an expired lease and a local close can all lead here; the
    // first one decides the reported reason.
    if (ended_) return;
    ended_ = true;
    open_.store(false);
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    KIVO_DEBUG(kLog, "transport to {} ended: reason {} ({})", p_.zid.to_string(), why.reason,
               why.detail);
    // Must be in place before the notify below, as the writer reads it when it wakes. The writer
    // is woken even without a Close, so that it can leave and lower live_writers.
    close_msg_ = send_close ? std::optional<Close>(Close{why.reason, session}) : std::nullopt;
    keepalive_timer_.cancel();
    lease_timer_.cancel();
    writer_notify_.notify();
    if (!send_close) {
      p_.link->close();
    } else {
      // A peer that stops reading cannot hold the link open.
      flush_timer_.expires_after(kCloseFlush);
      // Holds the link and not the transport. The writer cancels this timer once it has closed the
      // link, which arrives here as an error code.
      flush_timer_.async_wait([link = p_.link](const asio::error_code& ec) {
        if (!ec) link->close();
      });
    }
    core_->transport_ended(shared_from_this(), why);
  }

 private:
  struct Pending {
    std::vector<std::uint8_t> bytes;
    bool reliable;
  };

  // A chain of fragments being put together. next_sn counts only while `active`; `overflow` means
  // the rest of a message that was too large is still to be skipped.
  struct Defrag {
    std::vector<std::uint8_t> buf;
    bool active = false;
    bool overflow = false;
    std::uint64_t next_sn = 0;
    void reset() {
      buf.clear();
      buf.shrink_to_fit();
      active = false;
    }
  };

  // --- sending ---------------------------------------------------------------

  std::uint32_t next_sn(bool reliable) {
    // Each reliability has its own sequence. It is 32 bits wide and wraps: after 0xffffffff comes
    // 0.
    std::uint32_t& sn = reliable ? tx_sn_reliable_ : tx_sn_best_effort_;
    return sn++;
  }

  // Packs messages into frames, and oversize ones into fragments.
  std::vector<std::vector<std::uint8_t>> build_batches(std::deque<Pending>& queue) {
    std::vector<std::vector<std::uint8_t>> out;
    const std::size_t limit = p_.batch;
    // Lowlatency puts one bare message in each batch, without frame header or sequence number;
    // send has already refused what is larger than p_.batch.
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
      // A message that joins the open frame costs no header and no sequence number, but it must
      // have the frame's reliability, since that is stated once in the header.
      if (frame_reliable == (m.reliable ? 1 : 0) && batch.size() + m.bytes.size() <= limit) {
        batch.insert(batch.end(), m.bytes.begin(), m.bytes.end());
        continue;
      }
      // Only looks at the number, without using it up: if the message doesn't fit a frame, its
      // fragments draw their own. The header's size depends on the value, one byte below 128 and
      // five from 2^28 on.
      std::uint32_t sn_peek = m.reliable ? tx_sn_reliable_ : tx_sn_best_effort_;
      std::size_t header = 1 + zint_size(sn_peek);
      if (header + m.bytes.size() <= limit) {
        // Frames of different reliability may share a batch, so it's sent off only when the new
        // frame doesn't fit behind the others.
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
        // Fragments have consecutive numbers because nothing else draws from the sequence during
        // the loop; the receiver relies on this to spot a gap.
        std::uint32_t sn = next_sn(m.reliable);
        // Header: id, sn (at most 5 bytes for 32 bits), First marker.
        std::size_t room = limit - (1 + zint_size(sn) + (first && p_.patch >= 1 ? 1 : 0));
        std::size_t chunk = std::min(room, m.bytes.size() - offset);
        // False only for the last piece. With room for 2042 bytes in the first fragment and 2043
        // in the others, 5000 bytes go as 2042, 2043 and 915, the marker costing the first one a
        // byte.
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

  // After the handshake this is the only task that writes to the link, so batches can't
  // interleave. Keepalives and Close pass through it for that reason.
  static asio::awaitable<void> writer(std::shared_ptr<UnicastTransport> self) {
    for (;;) {
      co_await self->writer_notify_.wait();
      std::deque<Pending> queue;
      {
        std::lock_guard lock(self->mu_);
        // Express messages go ahead of normal ones taken in the same round; order holds within
        // each queue, not between them.
        queue = std::move(self->express_);
        self->express_.clear();
        for (auto& m : self->normal_) queue.push_back(std::move(m));
        self->normal_.clear();
        // Cleared with the queues under the same lock, so a send during the write below posts a
        // new wake-up.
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
      // A failed write has already ended the transport and leaves no link to send Close on.
      // Otherwise Close, if one is due, follows the batches just written, and the link is closed
      // after it.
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

  asio::awaitable<bool> write_batch(const std::vector<std::uint8_t>& batch) {
    co_return co_await write_batches(std::span(&batch, 1));
  }

  asio::awaitable<bool> write_batches(std::span<const std::vector<std::uint8_t>> batches) {
    auto r = co_await p_.link->write_many(batches);
    if (!r) {
      KIVO_DEBUG(kLog, "write to {} failed: {}", p_.zid.to_string(), r.error().message());
      end({false, close_reason::kGeneric, "link lost: " + r.error().message()}, false, false);
      co_return false;
    }
    last_tx_ = Clock::now();
    batches_sent_ += batches.size();
    co_return true;
  }

  // --- receiving -------------------------------------------------------------

  void deliver(NetworkMessage&& m) {
    // handler_ is empty when there was no on_open callback or it returned none. The handler runs
    // on the io thread, so a slow one holds up all links of the manager.
    if (ended_ || !handler_) return;
    try {
      handler_(std::move(m));
    } catch (const std::exception& e) {
      // A throwing handler must not take the io thread down with it.
      KIVO_ERROR(kLog, "message handler for {} threw: {}", p_.zid.to_string(), e.what());
    }
  }

  // Reliable links deliver in order; a gap means a lost or reordered frame.
  void check_sn(bool reliable, std::uint64_t sn) {
    std::uint32_t& expected = reliable ? rx_sn_reliable_ : rx_sn_best_effort_;
    // A gap is only logged. The expected number then follows what arrived: expecting 5 and getting
    // 7 logs once and goes on with 8.
    if (reliable && sn != expected) {
      KIVO_DEBUG(kLog, "sn gap from {}: {} expected {}", p_.zid.to_string(), sn, expected);
    }
    expected = static_cast<std::uint32_t>(sn + 1);
  }

  void on_close_received(const Close& c) {
    end({true, c.reason, "closed by the peer"}, false, false);
  }

  void handle_lowlatency(const base::Bytes& batch) {
    if (batch.empty()) return;
    Reader r(batch);
    if (is_network_id(batch[0])) {
      auto m = decode_network(r);
      if (!m) return invalid(m.error());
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

  void handle_universal(const base::Bytes& batch) {
    auto msgs = decode_batch(batch);
    if (!msgs) return invalid(msgs.error());
    for (auto& m : *msgs) {
      if (ended_) return;
      if (auto* f = std::get_if<Frame>(&m)) {
        check_sn(f->reliable, f->sn);
        for (auto& n : f->messages) deliver(std::move(n));
      } else if (auto* frag = std::get_if<Fragment>(&m)) {
        on_fragment(*frag);
      } else if (std::holds_alternative<KeepAlive>(m)) {
        ++keepalives_received_;
      } else if (const auto* c = std::get_if<Close>(&m)) {
        on_close_received(*c);
      } else {
        KIVO_DEBUG(kLog, "ignoring a handshake message from {}", p_.zid.to_string());
      }
    }
  }

  // Collects the pieces of one message per reliability and delivers it with the piece whose `more`
  // is false. Numbers 10, 11 and 12 with `more` true, true, false make one message.
  void on_fragment(const Fragment& f) {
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
        // The last piece of a skipped message ends the skipping, so that a later fragment can
        // begin a chain.
        if (!f.more) d.overflow = false;
        return;
      }
      d.active = true;
    } else if (f.sn != d.next_sn) {
      KIVO_DEBUG(kLog, "fragment gap from {}: sn {} expected {}", p_.zid.to_string(), f.sn,
                 d.next_sn);
      d.reset();
      return;
    }
    d.next_sn = (f.sn + 1) & 0xffffffffu;
    // Checked before the copy, so the buffer never grows past the cap. A total of exactly 16777216
    // bytes passes, 16777217 doesn't.
    if (d.buf.size() + f.payload.size() > kMaxReassembly) {
      KIVO_WARN(kLog, "dropping a message from {} larger than {} bytes", p_.zid.to_string(),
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
    if (!m) return invalid(m.error());
    if (*m) deliver(std::move(**m));
  }

  void invalid(const Error& e) {
    KIVO_WARN(kLog, "invalid message from {}: {}", p_.zid.to_string(), e.message());
    end({false, close_reason::kInvalid, e.message()}, true, true);
  }

  static asio::awaitable<void> reader(std::shared_ptr<UnicastTransport> self) {
    while (!self->ended_) {
      auto batch = co_await self->p_.link->read();
      // end() may have run during the read, and a read that failed because we closed the link is
      // no new error.
      if (self->ended_) break;
      if (!batch) {
        self->end({false, close_reason::kGeneric, "link lost: " + batch.error().message()}, false,
                  false);
        break;
      }
      self->last_rx_ = Clock::now();
      ++self->batches_received_;
      if (self->p_.mode == TransportMode::LowLatency) {
        self->handle_lowlatency(*batch);
      } else {
        self->handle_universal(*batch);
      }
    }
  }

  // --- lease -----------------------------------------------------------------

  static asio::awaitable<void> keepalive(std::shared_ptr<UnicastTransport> self) {
    // Four keepalives fit in a lease, so a late one doesn't cost the transport: 10000 ms gives one
    // every 2500 ms. The lower bound of 1 ms keeps a lease under 4 ms from making the loop spin.
    const auto interval = std::chrono::milliseconds(std::max<std::uint64_t>(1, self->p_.our_lease_ms / 4));
    while (!self->ended_) {
      self->keepalive_timer_.expires_at(self->last_tx_ + interval);
      asio::error_code ec;
      co_await self->keepalive_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->ended_) break;
      if (Clock::now() - self->last_tx_ >= interval && !self->keepalive_due_) {
        // The writer does the sending. Moving last_tx_ forward now, before the write, keeps the
        // next deadline from lying in the past, which would make this loop spin until the writer
        // is done.
        self->keepalive_due_ = true;
        self->last_tx_ = Clock::now();
        self->writer_notify_.notify();
      }
    }
  }

  static asio::awaitable<void> lease(std::shared_ptr<UnicastTransport> self) {
    // The lease the peer announced. Both handshakes refuse zero, which would expire at once.
    const auto lease = std::chrono::milliseconds(self->p_.remote_lease_ms);
    while (!self->ended_) {
      // Received batches move last_rx_ without touching the timer, so waking up doesn't mean
      // expiry. With a lease of 300 ms and a batch at 200 ms, the timer fires at 300 ms, finds 100
      // ms of silence and is set to 500 ms.
      self->lease_timer_.expires_at(self->last_rx_ + lease);
      asio::error_code ec;
      co_await self->lease_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->ended_) break;
      if (Clock::now() - self->last_rx_ >= lease) {
        KIVO_INFO(kLog, "lease of {} expired after {} ms", self->p_.zid.to_string(),
                  self->p_.remote_lease_ms);
        self->end({false, close_reason::kExpired, "lease expired"}, true, true);
        break;
      }
    }
  }

  // Keeps the io context alive for as long as anyone holds the transport;
  // the core drops its own reference when the transport ends.
  std::shared_ptr<Core> core_;
  asio::any_io_executor ex_;
  TransportParams p_;
  std::atomic<bool> open_{true};

  // Held for queue operations only and released before core_->mu is taken, so the two are never
  // nested.
  std::mutex mu_;
  std::deque<Pending> express_;  // guarded by mu_
  std::deque<Pending> normal_;   // guarded by mu_
  bool wake_posted_ = false;     // guarded by mu_
  bool closing_ = false;         // guarded by mu_
  std::size_t queued_bytes_ = 0;  // guarded by mu_

  // io thread only
  MessageHandler handler_;
  Notify writer_notify_;
  asio::steady_timer keepalive_timer_;
  asio::steady_timer lease_timer_;
  asio::steady_timer flush_timer_;
  bool ended_ = false;
  bool keepalive_due_ = false;
  std::optional<Close> close_msg_;
  Clock::time_point last_rx_;
  Clock::time_point last_tx_;
  std::uint32_t tx_sn_reliable_;
  std::uint32_t tx_sn_best_effort_;
  std::uint32_t rx_sn_reliable_;
  std::uint32_t rx_sn_best_effort_;
  Defrag defrag_reliable_;
  Defrag defrag_best_effort_;

  std::atomic<std::uint64_t> batches_sent_{0};
  std::atomic<std::uint64_t> batches_received_{0};
  std::atomic<std::uint64_t> keepalives_sent_{0};
  std::atomic<std::uint64_t> keepalives_received_{0};
};

// --- handshake ---------------------------------------------------------------

namespace {

using namespace asio::experimental::awaitable_operators;

// Closes the link when the deadline passes first.
struct Watchdog {
  explicit Watchdog(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  // Tells a timeout from other link failures, as both reach the handshake as a failed read or
  // write.
  bool fired = false;
};

std::shared_ptr<Watchdog> arm(const asio::any_io_executor& ex, std::shared_ptr<Link> link,
                              std::chrono::milliseconds timeout) {
  auto wd = std::make_shared<Watchdog>(ex);
  wd->timer.expires_after(timeout);
  // Closing the link makes the pending read or write fail, and so the handshake returns. A
  // cancelled timer reports an error code and leaves the link alone; the captures keep both
  // objects alive until then.
  wd->timer.async_wait([wd, link](const asio::error_code& ec) {
    if (!ec) {
      wd->fired = true;
      link->close();
    }
  });
  return wd;
}

asio::awaitable<Result<TransportMessage>> read_one(Link& link) {
  auto batch = co_await link.read();
  if (!batch) co_return std::unexpected(batch.error());
  auto msgs = decode_batch(*batch);
  if (!msgs) co_return std::unexpected(msgs.error());
  if (msgs->size() != 1) co_return fail(ErrorKind::Handshake, "expected one message");
  co_return std::move(msgs->front());
}

asio::awaitable<void> send_close(Link& link, std::uint8_t reason) {
  auto r = co_await link.write(encode_one(Close{reason, false}));
  (void)r;
}

Error refused_by(const Close& c) {
  return Error(ErrorKind::Handshake, fmt::format("refused by the peer with reason {}", c.reason));
}

// The checks and the insertion share one lock, so a zid gets at most one transport. On refusal it
// returns null and puts the reason in `err`.
std::shared_ptr<UnicastTransport> register_transport(const std::shared_ptr<Core>& core,
                                                     TransportParams p, Error& err) {
  std::lock_guard lock(core->mu);
  if (core->stopping.load()) {
    err = Error(ErrorKind::Closed, "the manager is shut down");
    return nullptr;
  }
  if (core->transports.contains(p.zid)) {
    err = Error(ErrorKind::Handshake, fmt::format("a transport to {} is open", p.zid.to_string()));
    return nullptr;
  }
  auto t = std::make_shared<UnicastTransport>(core, std::move(p));
  core->transports[t->remote_zid()] = t;
  return t;
}

// on_open runs before start, so the handler is in place before the first batch is read, and
// without core->mu held, so the callback may query the manager.
void announce(const std::shared_ptr<Core>& core, const std::shared_ptr<UnicastTransport>& t) {
  KIVO_INFO(kLog, "transport to {} ({}, {}) open on {}", t->remote_zid().to_string(),
            whatami_name(t->remote_whatami()), transport_mode_name(t->mode()), t->link_text());
  MessageHandler handler;
  if (core->cbs.on_open) handler = core->cbs.on_open(t);
  t->start(std::move(handler));
}

// The opening side: InitSyn out, InitAck in, OpenSyn out, OpenAck in. The transport it returns is
// registered but not started. A message out of turn or a Close from the peer ends it with a
// Handshake error.
asio::awaitable<Result<std::shared_ptr<UnicastTransport>>> open_handshake(std::shared_ptr<Core> core,
                                                                         std::shared_ptr<Link> link) {
  const auto& o = core->opts;
  Init syn;
  syn.whatami = o.whatami;
  syn.zid = *o.zid;
  syn.batch_size = static_cast<std::uint16_t>(std::min<std::size_t>(o.batch_size, link->max_batch()));
  syn.lowlatency = o.lowlatency;
  syn.patch = kPatchCurrent;
  if (auto w = co_await link->write(encode_one(syn)); !w) co_return std::unexpected(w.error());

  auto reply = co_await read_one(*link);
  if (!reply) co_return std::unexpected(reply.error());
  if (const auto* c = std::get_if<Close>(&*reply)) co_return std::unexpected(refused_by(*c));
  const auto* ack = std::get_if<Init>(&*reply);
  if (ack == nullptr || !ack->ack) co_return fail(ErrorKind::Handshake, "expected InitAck");
  if (ack->version != kProtocolVersion || ack->resolution != kDefaultResolution) {
    co_await send_close(*link, close_reason::kInvalid);
    co_return fail(ErrorKind::Handshake, fmt::format("unsupported version 0x{:02x}", ack->version));
  }
  if (ack->zid == o.zid) {
    co_await send_close(*link, close_reason::kConnectionToSelf);
    co_return fail(ErrorKind::Handshake, "connection to self");
  }

  TransportParams p;
  p.link = link;
  p.zid = ack->zid;
  p.whatami = ack->whatami;
  // Takes the smaller size again, although InitAck normally holds it already, so a peer can't
  // raise the size above our offer: 2048 against 65535 gives 2048.
  p.batch = std::min(syn.batch_size, ack->batch_size);
  p.mode = syn.lowlatency && ack->lowlatency ? TransportMode::LowLatency : TransportMode::Universal;
  p.patch = std::min(kPatchCurrent, ack->patch);
  p.our_lease_ms = o.lease_ms;
  p.tx_sn = random_u32();

  Open open_syn{false, o.lease_ms, p.tx_sn, ack->cookie};
  if (auto w = co_await link->write(encode_one(open_syn)); !w) co_return std::unexpected(w.error());
  auto reply2 = co_await read_one(*link);
  if (!reply2) co_return std::unexpected(reply2.error());
  if (const auto* c = std::get_if<Close>(&*reply2)) co_return std::unexpected(refused_by(*c));
  const auto* open_ack = std::get_if<Open>(&*reply2);
  if (open_ack == nullptr || !open_ack->ack) co_return fail(ErrorKind::Handshake, "expected OpenAck");
  if (open_ack->lease_ms == 0) co_return fail(ErrorKind::Handshake, "zero lease");
  p.remote_lease_ms = open_ack->lease_ms;
  p.rx_sn = static_cast<std::uint32_t>(open_ack->initial_sn);

  Error err(ErrorKind::Handshake);
  auto t = register_transport(core, std::move(p), err);
  if (!t) {
    co_await send_close(*link, close_reason::kMaxLinks);
    co_return std::unexpected(err);
  }
  co_return t;
}

// The accepting side, a mirror of open_handshake. The InitAck it sends already holds the
// negotiated batch size, mode and patch, and these same values go into the transport.
asio::awaitable<Result<std::shared_ptr<UnicastTransport>>> accept_handshake(
    std::shared_ptr<Core> core, std::shared_ptr<Link> link) {
  const auto& o = core->opts;
  auto first = co_await read_one(*link);
  if (!first) co_return std::unexpected(first.error());
  const auto* syn = std::get_if<Init>(&*first);
  if (syn == nullptr || syn->ack) {
    co_await send_close(*link, close_reason::kInvalid);
    co_return fail(ErrorKind::Handshake, "expected InitSyn");
  }
  if (syn->version != kProtocolVersion || syn->resolution != kDefaultResolution) {
    co_await send_close(*link, close_reason::kInvalid);
    co_return fail(ErrorKind::Handshake, fmt::format("unsupported version 0x{:02x}", syn->version));
  }
  if (syn->zid == o.zid) {
    co_await send_close(*link, close_reason::kConnectionToSelf);
    co_return fail(ErrorKind::Handshake, "connection to self");
  }
  Init ack;
  ack.ack = true;
  ack.whatami = o.whatami;
  ack.zid = *o.zid;
  std::uint16_t own = static_cast<std::uint16_t>(std::min<std::size_t>(o.batch_size, link->max_batch()));
  ack.batch_size = std::min(own, syn->batch_size);
  ack.lowlatency = o.lowlatency && syn->lowlatency;
  ack.patch = std::min(kPatchCurrent, syn->patch);
  ack.cookie = random_cookie();
  if (auto w = co_await link->write(encode_one(ack)); !w) co_return std::unexpected(w.error());

  auto second = co_await read_one(*link);
  if (!second) co_return std::unexpected(second.error());
  const auto* open_syn = std::get_if<Open>(&*second);
  if (open_syn == nullptr || open_syn->ack || open_syn->cookie != ack.cookie ||
      open_syn->lease_ms == 0) {
    co_await send_close(*link, close_reason::kInvalid);
    co_return fail(ErrorKind::Handshake, "expected OpenSyn with our cookie");
  }

  TransportParams p;
  p.link = link;
  p.zid = syn->zid;
  p.whatami = syn->whatami;
  p.batch = ack.batch_size;
  p.mode = ack.lowlatency ? TransportMode::LowLatency : TransportMode::Universal;
  p.patch = ack.patch;
  p.our_lease_ms = o.lease_ms;
  p.remote_lease_ms = open_syn->lease_ms;
  p.tx_sn = random_u32();
  p.rx_sn = static_cast<std::uint32_t>(open_syn->initial_sn);
  std::uint32_t tx_sn = p.tx_sn;

  Error err(ErrorKind::Handshake);
  // Registered before OpenAck goes out, so a duplicate gets a Close in place of OpenAck, and an
  // opener that reads OpenAck knows it was entered in the map.
  auto t = register_transport(core, std::move(p), err);
  if (!t) {
    co_await send_close(*link, close_reason::kMaxLinks);
    co_return std::unexpected(err);
  }
  if (auto w = co_await link->write(encode_one(Open{true, o.lease_ms, tx_sn, {}})); !w) {
    t->end({false, close_reason::kGeneric, "link lost in the handshake"}, false, false);
    co_return std::unexpected(w.error());
  }
  co_return t;
}

asio::awaitable<void> accept_link(std::shared_ptr<Core> core, std::shared_ptr<Link> link) {
  auto wd = arm(core->io.get_executor(), link, core->opts.accept_timeout);
  core->handshaking.insert(link);
  auto t = co_await accept_handshake(core, link);
  core->handshaking.erase(link);
  wd->timer.cancel();
  --core->pending_handshakes;
  if (!t) {
    KIVO_DEBUG(kLog, "handshake on {} failed: {}", link->describe(),
               wd->fired ? "accept timeout" : t.error().message());
    link->close();
    co_return;
  }
  // The handshake uses the narrow length in both modes. The width must change after the last
  // handshake message and before announce starts the reader and writer.
  link->set_wide_length((*t)->mode() == TransportMode::LowLatency);
  announce(core, *t);
}

asio::awaitable<Result<std::shared_ptr<Transport>>> open_transport(std::shared_ptr<Core> core,
                                                                   Endpoint ep) {
  auto ex = core->io.get_executor();
  // One deadline covers connecting and the handshake: of 3000 ms, a connect that takes 1000 ms
  // leaves 2000 ms for the watchdog.
  const auto deadline = std::chrono::steady_clock::now() + core->opts.open_timeout;
  asio::steady_timer connect_timer(ex, deadline);
  auto connected = co_await (connect_link(ex, ep) || connect_timer.async_wait(asio::use_awaitable));
  if (connected.index() == 1) {
    co_return fail(ErrorKind::Timeout, fmt::format("no connection to {} within {} ms",
                                                   ep.to_string(), core->opts.open_timeout.count()));
  }
  auto link = std::get<0>(std::move(connected));
  if (!link) co_return std::unexpected(link.error());
  // shutdown may have run during the connect, when this link wasn't yet in `handshaking` for it to
  // close.
  if (core->stopping.load()) {
    (*link)->close();
    co_return fail(ErrorKind::Closed, "the manager is shut down");
  }
  auto wd = arm(ex, *link, std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now()));
  core->handshaking.insert(*link);
  auto t = co_await open_handshake(core, *link);
  core->handshaking.erase(*link);
  wd->timer.cancel();
  if (!t) {
    (*link)->close();
    // The error in `t` would only say that the link failed; the flag shows it was our timeout.
    if (wd->fired) {
      co_return fail(ErrorKind::Timeout, fmt::format("no handshake with {} within {} ms",
                                                     ep.to_string(), core->opts.open_timeout.count()));
    }
    co_return std::unexpected(t.error());
  }
  (*link)->set_wide_length((*t)->mode() == TransportMode::LowLatency);
  announce(core, *t);
  co_return std::shared_ptr<Transport>(*t);
}

}  // namespace

void Core::on_link(std::shared_ptr<Link> link) {
  if (stopping.load()) {
    link->close();
    return;
  }
  if (pending_handshakes >= opts.max_pending_handshakes) {
    KIVO_WARN(kLog, "dropping {}: {} handshakes pending", link->describe(), pending_handshakes);
    link->close();
    return;
  }
  // Counted here and not in the coroutine, so a burst of links can't slip past the limit before
  // the coroutines run.
  ++pending_handshakes;
  asio::co_spawn(io, accept_link(shared_from_this(), std::move(link)), asio::detached);
}

void Core::transport_ended(const std::shared_ptr<UnicastTransport>& t, const TransportEnd& end) {
  {
    std::lock_guard lock(mu);
    auto it = transports.find(t->remote_zid());
    // Compares the pointer too, so that a transport can only remove itself and not another one
    // under the same zid.
    if (it != transports.end() && it->second == t) transports.erase(it);
    cv.notify_all();
  }
  KIVO_INFO(kLog, "transport to {} closed: reason {}{} ({})", t->remote_zid().to_string(),
            end.reason, end.by_remote ? " from the peer" : "", end.detail);
  if (cbs.on_close) cbs.on_close(t, end);
}

TransportManager::TransportManager(TransportManagerOptions options, TransportCallbacks callbacks)
    : core_(std::make_shared<Core>()) {
  core_->opts = std::move(options);
  if (!core_->opts.zid) core_->opts.zid = Zid::random();
  core_->cbs = std::move(callbacks);
  // The thread holds the core so a shutdown from a callback (which cannot
  // join) never leaves it running on a freed core.
  core_->thread = std::thread([core = core_] {
    kivo::base::set_current_thread_name("zenoh-io");
    core->io.run();
    core->thread_done.set_value();
  });
}

TransportManager::~TransportManager() { shutdown(); }

const Zid& TransportManager::zid() const { return *core_->opts.zid; }

Result<std::string> TransportManager::listen(std::string_view endpoint) {
  auto ep = KIVO_TRY(parse_endpoint(endpoint));
  if (core_->stopping.load()) return fail(ErrorKind::Closed, "the manager is shut down");
  // The core owns the listener, so a strong reference in its callback would keep both alive for
  // good.
  std::weak_ptr<Core> weak = core_;
  auto task = [core = core_, ep, weak]() -> Result<std::string> {
    auto l = listen_link(core->io.get_executor(), ep, [weak](std::shared_ptr<Link> link) {
      if (auto c = weak.lock()) c->on_link(std::move(link));
    });
    if (!l) return std::unexpected(l.error());
    core->listeners.push_back(*l);
    std::lock_guard lock(core->mu);
    core->locators.push_back((*l)->locator());
    return (*l)->locator();
  };
  // On the io thread, waiting for a posted task would block the thread that has to run it.
  if (core_->io.get_executor().running_in_this_thread()) return task();
  std::promise<Result<std::string>> done;
  auto fut = done.get_future();
  asio::post(core_->io, [&] { done.set_value(task()); });
  return fut.get();
}

Result<std::shared_ptr<Transport>> TransportManager::connect(std::string_view endpoint) {
  auto ep = KIVO_TRY(parse_endpoint(endpoint));
  if (core_->stopping.load()) return fail(ErrorKind::Closed, "the manager is shut down");
  if (core_->io.get_executor().running_in_this_thread()) {
    return fail(ErrorKind::Closed, "connect called from the io thread");
  }
  auto fut = asio::co_spawn(core_->io, open_transport(core_, ep), asio::use_future);
  return fut.get();
}

void TransportManager::connect_async(std::string_view endpoint, ConnectHandler done) {
  auto ep = parse_endpoint(endpoint);
  if (!ep || core_->stopping.load()) {
    Result<std::shared_ptr<Transport>> r =
        ep ? fail(ErrorKind::Closed, "the manager is shut down") : std::unexpected(ep.error());
    // Even an early failure is posted, so `done` is never called from inside connect_async.
    asio::post(core_->io, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
    return;
  }
  asio::co_spawn(core_->io, open_transport(core_, *ep),
                 [done = std::move(done)](std::exception_ptr ex,
                                          Result<std::shared_ptr<Transport>> r) mutable {
                   if (ex) r = fail(ErrorKind::Io, "connect failed");
                   done(std::move(r));
                 });
}

std::vector<std::string> TransportManager::locators() const {
  std::lock_guard lock(core_->mu);
  return core_->locators;
}

// A snapshot: entries can end at any moment, and one may be registered whose on_open hasn't run
// yet.
std::vector<std::shared_ptr<Transport>> TransportManager::transports() const {
  std::lock_guard lock(core_->mu);
  std::vector<std::shared_ptr<Transport>> out;
  for (const auto& [zid, t] : core_->transports) out.push_back(t);
  return out;
}

void TransportManager::shutdown() {
  // Only the first call does the work; later ones return at once, even if the first is still
  // waiting.
  if (core_->stopping.exchange(true)) return;
  if (core_->io.get_executor().running_in_this_thread()) {
    // From a callback the io thread cannot wait for itself.
    core_->work.reset();
    core_->io.stop();
    core_->thread.detach();
    return;
  }
  asio::post(core_->io, [core = core_] {
    for (auto& l : core->listeners) l->close();
    core->listeners.clear();
    for (const auto& link : core->handshaking) link->close();
    std::vector<std::shared_ptr<UnicastTransport>> all;
    {
      std::lock_guard lock(core->mu);
      // Copied first, because end() reaches transport_ended, which takes `mu` and erases from this
      // map.
      for (auto& [zid, t] : core->transports) all.push_back(t);
    }
    for (auto& t : all) t->end({false, close_reason::kGeneric, "shutdown"}, true, true);
  });
  {
    std::unique_lock lock(core_->mu);
    // Waits up to 1000 ms, twice the time after which a stalled Close has its link closed.
    core_->cv.wait_for(lock, kCloseFlush * 2,
                       [&] { return core_->transports.empty() && core_->live_writers == 0; });
  }
  // With every link and timer closed the io thread runs out of work; what is
  // still pending after the grace period (a connect in flight) is stopped.
  core_->work.reset();
  auto done = core_->thread_done.get_future();
  if (done.wait_for(kCloseFlush * 4) != std::future_status::ready) {
    KIVO_WARN(kLog, "stopping the io thread with work pending");
    core_->io.stop();
  }
  if (core_->thread.joinable()) core_->thread.join();
}

}  // namespace kz
