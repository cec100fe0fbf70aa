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

/// A transport message alone in a batch.
std::vector<std::uint8_t> encode_one(const TransportMessage& m);

class UnicastTransport;
struct TransportParams;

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

  /// Queues a message; see `Transport::send`.
  Result<void> send(const NetworkMessage& msg, bool express, bool reliable) override;
  void close() override;

  /// Starts the tasks; call on the io thread once registered.
  void start(MessageHandler handler);

  /// Ends the transport once; io thread only. With `send_close` the writer
  /// flushes what is queued, then a Close, before the link closes.
  void end(const TransportEnd& why, bool send_close, bool session);

 private:
  struct Pending {
    std::vector<std::uint8_t> bytes;
    bool reliable;
  };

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
  std::uint32_t next_sn(bool reliable);
  // Packs messages into frames, and oversize ones into fragments.
  std::vector<std::vector<std::uint8_t>> build_batches(std::deque<Pending>& queue);
  static asio::awaitable<void> writer(std::shared_ptr<UnicastTransport> self);
  asio::awaitable<bool> write_batch(const std::vector<std::uint8_t>& batch);
  asio::awaitable<bool> write_batches(std::span<const std::vector<std::uint8_t>> batches);

  // --- receiving (unicast_rx.cpp) ---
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
  asio::any_io_executor ex_;
  TransportParams p_;
  std::atomic<bool> open_{true};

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
  TransportClock::time_point last_rx_;
  TransportClock::time_point last_tx_;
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

}  // namespace kz
