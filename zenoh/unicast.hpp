#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "zenoh/link.hpp"
#include "zenoh/notify.hpp"
#include "zenoh/transport.hpp"

/// The unicast transport and the manager's shared state, internal to the
/// transport files: the transport's tasks live in unicast_tx.cpp (send
/// queue, batching, writer), unicast_rx.cpp (reader, frames, fragments) and
/// unicast_lease.cpp (keep-alive, lease); handshake.cpp opens them and
/// transport_manager.cpp keeps them.
namespace kz {

inline constexpr const char* kTransportLog = "zenoh_transport";
using TransportClock = std::chrono::steady_clock;
/// How long a closing transport may take to flush its Close.
inline constexpr auto kCloseFlush = std::chrono::milliseconds(500);

/// Set on the io thread while what is being handled is not the last of
/// what was received: sends it gives rise to wait for the writer, so they
/// leave in one batch. Otherwise a send from the io thread writes at once.
inline thread_local bool rx_more_pending = false;

/// A transport message alone in a batch.
std::vector<std::uint8_t> encode_one(const TransportMessage& m);

class UnicastTransport;
struct TransportParams;

/// An io context whose queued handlers and pending operations can be destroyed
/// before the context itself is. Its descriptors are made with it, where a
/// failure (none left) throws to whoever makes it, not on its io thread.
struct IoContext : asio::io_context {
  explicit IoContext(int concurrency_hint) : asio::io_context(concurrency_hint) {
    asio::steady_timer{*this};
  }
  using asio::execution_context::shutdown;
};

struct TransportManager::Core : std::enable_shared_from_this<TransportManager::Core> {
  TransportManagerOptions opts;
  TransportCallbacks cbs;
  // One thread runs it: with the hint, a handler wakes no other thread.
  IoContext io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<Zid, std::shared_ptr<UnicastTransport>> transports;  // guarded by mu
  std::vector<std::string> locators;                            // guarded by mu
  std::size_t live_writers = 0;                                 // guarded by mu

  // io thread only
  std::vector<std::shared_ptr<Listener>> listeners;
  std::size_t pending_handshakes = 0;
  std::set<std::shared_ptr<Link>> handshaking;
  std::promise<void> thread_done;

  void on_link(std::shared_ptr<Link> link);
  /// Adds a transport that finished its handshake; refuses a second one to
  /// the same node and any once the manager stops (`err` says why).
  std::shared_ptr<UnicastTransport> register_transport(TransportParams p, Error& err);
  void transport_ended(const std::shared_ptr<UnicastTransport>& t, const TransportEnd& end);
  /// Once the io thread has stopped: destroys what still holds the core (see the .cpp).
  void drop_pending();
  /// Runs `submit` (which hands work to the io) unless drop_pending has run,
  /// then false. Every thread but the io thread submits through here: the
  /// io's shutdown destroys its queue unlocked, so no post may race it.
  template <class F>
  bool submit(F&& submit) {
    std::lock_guard lock(io_gate);
    if (dropped) return false;
    std::forward<F>(submit)();
    return true;
  }
  /// Held by whoever destroys io objects (sockets, timers) outside the io
  /// thread, as the io's shutdown cannot run beside that either.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> hold_io_objects() {
    return std::unique_lock(io_gate);
  }
  /// Posts `f` to the io, or destroys it at once when drop_pending has run: it
  /// would never run, and what it holds would keep the core alive. False then.
  template <class F>
  bool post(F&& f) {
    return submit([&] { asio::post(io, std::forward<F>(f)); });
  }

 private:
  // Recursive: the shutdown it guards destroys handlers whose destructors
  // may post or drop a transport on the same thread.
  std::recursive_mutex io_gate;
  bool dropped = false;  // guarded by io_gate
};

using Core = TransportManager::Core;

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

/// One open transport to a remote node over one link: framing,
/// fragments, sequence numbers, keep-alive and lease. Shared by the
/// manager's core (until it ends) and by whoever holds it; `send` from any
/// thread, the rest on the io thread as each member says. Owns its link,
/// its timers and its writer task; ends once (`end`).
class UnicastTransport final : public Transport,
                               public std::enable_shared_from_this<UnicastTransport> {
 public:
  UnicastTransport(std::shared_ptr<Core> core, TransportParams p)
      : core_(core),
        ex_(core->io.get_executor()),
        p_(std::move(p)),
        tx_sn_reliable_(p_.tx_sn),
        tx_sn_best_effort_(p_.tx_sn),
        writer_notify_(ex_),
        keepalive_timer_(ex_),
        lease_timer_(ex_),
        flush_timer_(ex_),
        rx_sn_reliable_(p_.rx_sn),
        rx_sn_best_effort_(p_.rx_sn) {}
  ~UnicastTransport() override { dying_ = core_->hold_io_objects(); }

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

  /// Queues a message; see `Transport::send`. From a thread other than the
  /// io thread, while the writer is idle, the batch is written in place.
  Result<void> send(const NetworkMessage& msg, bool express, bool reliable) override;
  void close() override;

  int acquire_fd() override;
  void release_fd() override;
  ReadHere read_here(const std::shared_ptr<base::detail::WakeFd>& wake) override;

  /// Starts the tasks; call on the io thread once registered.
  void start(MessageHandler handler);

  /// Ends the transport once; io thread only. With `send_close` the writer
  /// flushes what is queued, then a Close, before the link closes.
  void end(const TransportEnd& why, bool send_close, bool session);

 private:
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

  // --- sending (unicast_tx.cpp) ---
  // Puts an encoded network message into the open frame, a new frame or
  // fragments (universal), or a batch of its own (lowlatency). Holds mu_.
  void stage(std::span<const std::uint8_t> msg, bool reliable);
  // Moves the open frame to the batches ready for the link. Holds mu_.
  void close_open();
  // Queues a transport message (KeepAlive, Close) behind what is queued and
  // wakes the writer; io thread only.
  void enqueue(const TransportMessage& m);
  // Gets what is queued out: written in place from a caller's thread while
  // the writer is idle, else by the writer. Holds mu_.
  void flush_locked();
  // Wakes the writer from any thread. Holds mu_.
  void wake_writer_locked();
  static asio::awaitable<void> writer(std::shared_ptr<UnicastTransport> self);
  // Writes until nothing is queued, then leaves the link to `send` again.
  asio::awaitable<bool> drain();
  void sent(std::size_t batches);

  // --- receiving (unicast_rx.cpp) ---
  // True once nothing more is to be handled: ended, or ending.
  bool stopped() const { return ended_.load() || rx_stop_.load(); }
  // `end` from whichever thread reads: at once on the io thread, else posted
  // there (handling stops at once).
  void end_from_reader(const TransportEnd& why, bool send_close, bool session);
  // Reads and handles, holding the turn; true when it stopped with bytes
  // maybe left.
  bool read_batches();
  // Gives the turn up and tells the holders that found it taken; for the
  // io thread (`io`), whether it parks, left no bytes (`more` false) while
  // the link is held.
  bool end_turn(bool io, bool more);
  void handle_batch(const base::Bytes& batch);
  // The io thread's side of a link any thread may read: its wait (armed by
  // the io thread, or by the last holder when it parked) and its turn.
  void arm_readable();
  void io_read();
  void deliver(NetworkMessage&& m);
  // Reliable links deliver in order; a gap means a lost or reordered frame.
  void check_sn(bool reliable, std::uint64_t sn);
  void on_close_received(const Close& c);
  void handle_lowlatency(const base::Bytes& batch);
  void handle_universal(const base::Bytes& batch);
  void on_fragment(const Fragment& f);
  // A network message that does not decode: dropped with a warning.
  void drop_message(const Error& e);
  // Broken framing: the transport ends with Close INVALID.
  void invalid(const Error& e);
  static asio::awaitable<void> reader(std::shared_ptr<UnicastTransport> self);

  // --- lease (unicast_lease.cpp) ---
  static asio::awaitable<void> keepalive(std::shared_ptr<UnicastTransport> self);
  static asio::awaitable<void> lease(std::shared_ptr<UnicastTransport> self);

  // Keeps the io context alive for as long as anyone holds the transport;
  // the core drops its own reference when the transport ends.
  std::shared_ptr<Core> core_;
  // Taken by the destructor and let go after every later member: the
  // timers and the link may die on any thread (see `hold_io_objects`).
  std::unique_lock<std::recursive_mutex> dying_;
  asio::any_io_executor ex_;
  TransportParams p_;
  std::atomic<bool> open_{true};

  std::mutex mu_;
  // --- guarded by mu_ ---
  std::vector<std::uint8_t> open_frame_;  // the frame being filled; empty: none
  bool open_reliable_ = true;
  std::vector<std::vector<std::uint8_t>> ready_;  // whole batches, in send order
  std::size_t queued_bytes_ = 0;
  // The writer coroutine holds the link's write side (a write in flight or
  // about to start); while it is false a sender may write in place.
  bool writing_ = false;
  bool wake_posted_ = false;
  bool closing_ = false;
  TransportClock::time_point last_in_place_{};
  /// `batches_received_` at the last write in place.
  std::uint64_t received_at_in_place_ = 0;
  std::uint32_t tx_sn_reliable_;
  std::uint32_t tx_sn_best_effort_;

  // io thread only
  Notify writer_notify_;
  asio::steady_timer keepalive_timer_;
  asio::steady_timer lease_timer_;
  asio::steady_timer flush_timer_;
  // Set on the io thread, read by every reader.
  std::atomic<bool> ended_{false};
  // A reader other than the io thread ended the transport; `end` is posted.
  std::atomic<bool> rx_stop_{false};
  // Last receipt, by whichever thread read it (steady clock ticks).
  std::atomic<TransportClock::rep> last_rx_{0};

  // Set before the first read, then constant.
  MessageHandler handler_;
  // The link is read in turns, by the io thread or a thread waiting for
  // what it brings (see unicast_rx.cpp); set once `handler_` is.
  std::atomic<bool> direct_{false};
  std::mutex gate_;
  // --- guarded by gate_ ---
  // Someone has the turn.
  bool reading_ = false;
  // Threads holding the descriptor to poll it.
  int holders_ = 0;
  // The io thread left the link to its holders: no wait of its is armed.
  bool io_parked_ = false;
  // Holders that found the turn taken, to be told when it is free.
  std::vector<std::shared_ptr<base::detail::WakeFd>> busy_wakes_;
  // Until when the link stays with the io thread, which found it streaming
  // (steady clock ticks).
  std::atomic<TransportClock::rep> streaming_until_{0};

  // --- the reader's: the thread with the turn (the io thread, without
  // turns, for links only it reads) ---
  std::uint32_t rx_sn_reliable_;
  std::uint32_t rx_sn_best_effort_;
  // Batches handled in the current turn.
  std::size_t turn_batches_ = 0;
  Defrag defrag_reliable_;
  Defrag defrag_best_effort_;

  // Last write to the link, by any thread (steady clock ticks).
  std::atomic<TransportClock::rep> last_tx_{0};
  std::atomic<std::uint64_t> batches_sent_{0};
  std::atomic<std::uint64_t> batches_received_{0};
  std::atomic<std::uint64_t> keepalives_sent_{0};
  std::atomic<std::uint64_t> keepalives_received_{0};
};

}  // namespace kz
