#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zenoh/codec.hpp"
#include "zenoh/error.hpp"
#include "zenoh/network_msg.hpp"
#include "zenoh/transport_msg.hpp"

namespace kivo::base::detail {
class WakeFd;
}  // namespace kivo::base::detail

/// Unicast transports over TCP and UDP links, and the manager that opens
/// them. The manager runs its own io thread; every callback runs there,
/// except that a transport's messages may be handled on a thread blocked on
/// what they bring (`Transport::read_here`).
namespace kz {

enum class TransportMode : std::uint8_t {
  /// Frames with sequence numbers, batching and fragments.
  Universal,
  /// One bare network message per batch; no sequence numbers, no fragments.
  LowLatency,
};

std::string_view transport_mode_name(TransportMode m);

struct TransportManagerOptions {
  /// Our ZenohId; a random one is drawn per manager when unset.
  std::optional<Zid> zid;
  WhatAmI whatami = WhatAmI::Peer;
  /// Ask for lowlatency mode; used only when the peer asks for it too.
  bool lowlatency = false;
  /// Lease we announce (`transport/link/tx/lease`), milliseconds; a
  /// KeepAlive goes out when nothing was sent for a quarter of it.
  std::uint64_t lease_ms = 10000;
  /// Largest batch we accept; the smaller of both sides applies.
  std::uint16_t batch_size = kDefaultBatchSize;
  /// Whole opener handshake, from InitSyn to OpenAck.
  std::chrono::milliseconds open_timeout{10000};
  /// Whole acceptor handshake, from the link to OpenAck.
  std::chrono::milliseconds accept_timeout{10000};
  /// Handshakes in progress at once on the accepting side; more are dropped.
  std::size_t max_pending_handshakes = 100;
  /// Bytes a transport may hold queued for its link; beyond it sending a
  /// Push fails with `Congested` instead of growing without bound (other
  /// messages are always queued).
  std::size_t max_queued_bytes = 64u << 20;
};

/// Why a transport ended.
struct TransportEnd {
  /// The peer sent Close (else we closed, the lease expired or the link broke).
  bool by_remote = false;
  /// A `close_reason` code.
  std::uint8_t reason = close_reason::kGeneric;
  std::string detail;
};

/// Counters of one transport.
struct TransportStats {
  std::uint64_t batches_sent = 0;
  std::uint64_t batches_received = 0;
  std::uint64_t keepalives_sent = 0;
  std::uint64_t keepalives_received = 0;
};

/// What `Transport::read_here` did.
enum class ReadHere : std::uint8_t {
  /// This transport is read by its io thread only.
  NotHere,
  /// Another thread is reading it now.
  Busy,
  /// Everything that had arrived is handled.
  Done,
  /// The transport ended (or is ending): nothing more to read here.
  Ended,
};

/// An open transport to one remote node.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual const Zid& remote_zid() const = 0;
  virtual WhatAmI remote_whatami() const = 0;
  virtual TransportMode mode() const = 0;
  /// The negotiated batch size, bytes.
  virtual std::uint16_t batch_size() const = 0;
  /// The negotiated patch level.
  virtual std::uint64_t patch() const = 0;
  /// The lease the remote announced, milliseconds.
  virtual std::uint64_t remote_lease_ms() const = 0;
  /// "tcp/<local> => tcp/<remote>".
  virtual const std::string& link_text() const = 0;
  virtual bool is_open() const = 0;
  virtual TransportStats stats() const = 0;
  /// Sends a message; callable from any thread. Messages leave in the order
  /// sent: written at once while the link is idle (from the io thread only
  /// after the last message received so far), else in one batch with the
  /// others that wait for the link. An express message is never held back
  /// for later ones. In lowlatency mode a message larger than the batch size
  /// fails with `TooLarge` and nothing is sent; a Push on a full queue fails
  /// with `Congested`.
  [[nodiscard]] virtual Result<void> send(const NetworkMessage& msg, bool express = false,
                                          bool reliable = true) = 0;
  /// Sends Close (with the session flag) and ends the transport.
  virtual void close() = 0;

  /// For a thread that waits for what this transport may bring (a blocked
  /// receive of the session): the descriptor to poll, open until
  /// `release_fd`; -1 when only the io thread reads the link, or it closed.
  virtual int acquire_fd() { return -1; }
  virtual void release_fd() {}
  /// Reads the link and handles what has arrived on the calling thread
  /// (which holds the descriptor), as the io thread would, unless another
  /// thread is reading it: then `Busy`, and `wake` is signalled once that
  /// one let go.
  virtual ReadHere read_here(const std::shared_ptr<base::detail::WakeFd>& /*wake*/) {
    return ReadHere::NotHere;
  }
};

/// Receives one transport's network messages, in order and one at a time:
/// on the io thread, or on a thread that reads the link itself while it
/// waits (`Transport::read_here`).
using MessageHandler = std::function<void(NetworkMessage&&)>;

/// What a transport manager tells its owner (the session), on the io
/// thread; the owner's functions must not block it.
struct TransportCallbacks {
  /// A transport opened; returns the handler for its messages.
  std::function<MessageHandler(const std::shared_ptr<Transport>&)> on_open;
  /// A transport ended.
  std::function<void(const std::shared_ptr<Transport>&, const TransportEnd&)> on_close;
};

/// Listens, connects and keeps one transport per remote ZenohId.
class TransportManager {
 public:
  TransportManager(TransportManagerOptions options, TransportCallbacks callbacks);
  /// Shuts down (see `shutdown`).
  ~TransportManager();
  TransportManager(const TransportManager&) = delete;
  TransportManager& operator=(const TransportManager&) = delete;

  const Zid& zid() const;
  /// Binds an endpoint; returns the locator bound (port 0 picks one).
  [[nodiscard]] Result<std::string> listen(std::string_view endpoint);
  /// Opens a transport to an endpoint, waiting at most `open_timeout` for the
  /// handshake. Not callable from a callback.
  [[nodiscard]] Result<std::shared_ptr<Transport>> connect(std::string_view endpoint);
  using ConnectHandler = std::function<void(Result<std::shared_ptr<Transport>>)>;
  /// Like `connect`, without blocking: `done` runs on the io thread.
  void connect_async(std::string_view endpoint, ConnectHandler done);
  /// Locators of the listeners.
  std::vector<std::string> locators() const;
  /// Open transports.
  std::vector<std::shared_ptr<Transport>> transports() const;
  /// Whether the calling thread is the manager's io thread.
  bool on_io_thread() const;
  /// Closes every transport (Close with the session flag) and the
  /// listeners, then stops the io thread. Idempotent; not from a callback.
  void shutdown();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kz
