#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "zenoh/endpoint.hpp"
#include "zenoh/error.hpp"

/// Links carry batches: TCP prefixes each with its length (2 bytes
/// little-endian, 4 in lowlatency mode after the handshake), UDP sends one
/// datagram per batch. All calls run on the manager's io thread.
namespace kz {

/// Largest batch of a TCP link with the 2-byte length.
inline constexpr std::size_t kTcpMaxBatch = 65535;
/// Smallest batch size a transport accepts: room for a frame header and a
/// small message, and for a fragment header and some of its payload.
inline constexpr std::size_t kMinBatch = 64;
/// Largest UDP datagram a link sends.
inline constexpr std::size_t kUdpMaxBatch = 65487;

/// What a write in place did.
enum class WriteNow : std::uint8_t {
  /// Everything went out.
  Sent,
  /// The link took everything but could not write it all at once; the rest
  /// goes out first with the next `write_many`, which the caller must start.
  Pending,
  /// Nothing was taken: the link only writes asynchronously.
  Refused,
};

/// One connected socket (TCP or UDP) carrying batches. Owned by its
/// transport; reads and writes run on the io thread unless a call says any
/// thread may make it (`try_write`, `close`, the descriptor hand-off below).
class Link {
 public:
  virtual ~Link() = default;
  /// Largest batch the link carries.
  virtual std::size_t max_batch() const = 0;
  [[nodiscard]] virtual asio::awaitable<Result<void>> write(std::span<const std::uint8_t> batch) = 0;
  /// Writes several batches, each framed on its own; TCP does it in one call.
  [[nodiscard]] virtual asio::awaitable<Result<void>> write_many(
      std::span<const std::vector<std::uint8_t>> batches);
  /// Writes `batches` from the calling thread, any thread, without blocking.
  /// The caller keeps it apart from `write_many` (never both at once).
  [[nodiscard]] virtual Result<WriteNow> try_write(
      std::span<const std::vector<std::uint8_t>> /*batches*/) {
    return WriteNow::Refused;
  }
  [[nodiscard]] virtual asio::awaitable<Result<base::Bytes>> read() = 0;
  /// Switches TCP to the 4-byte length prefix (lowlatency after the handshake).
  virtual void set_wide_length(bool) {}
  /// Whether more received data is already waiting (the next `read` will
  /// not wait); io thread only.
  virtual bool more_buffered() const { return false; }
  /// Bytes the link puts before each batch: 2 (or 4) on TCP, none on UDP.
  virtual std::size_t length_prefix() const { return 0; }
  /// Ends pending and later reads and writes with an error. Safe against a
  /// concurrent `try_write`, and against a thread that holds the descriptor
  /// (`acquire_fd`): it is only shut down then, and closed once let go.
  virtual void close() = 0;

  // Links that any thread may read (TCP), one reader at a time (the
  // caller's to ensure): the io thread waits with `wait_readable`, another
  // thread polls the descriptor it holds. `read()` then serves the
  // handshake alone.

  /// Whether `wait_readable` and `read_now` work.
  virtual bool direct_read() const { return false; }
  /// io thread, or a thread holding the descriptor: `handler` runs on the
  /// io thread once bytes may be waiting, or with the error that closed
  /// the link. Bytes already waiting count.
  virtual void wait_readable(std::function<void(const std::error_code&)> handler);
  /// Reads what has arrived without waiting, at most `max_reads` system
  /// calls, and hands each whole batch to `on_batch` (false: stop). True
  /// when it stopped with bytes maybe left, false once what had arrived is
  /// read (more may come any time; a wait sees it); the end of the stream is
  /// an error. A read that got less than it asked for ends it, unless
  /// `until_dry` (a stream, whose next read would likely find more).
  [[nodiscard]] virtual Result<bool> read_now(const std::function<bool(base::Bytes)>& on_batch,
                                              int max_reads, bool until_dry);
  /// For a thread other than the io thread: the descriptor to poll, open
  /// until `release_fd` (-1 once closed).
  virtual int acquire_fd() { return -1; }
  /// True when the link was closed while held and this was the last holder:
  /// the caller then has the io thread call `finish_close`.
  [[nodiscard]] virtual bool release_fd() { return false; }
  /// io thread only: closes what a holder kept open (see `release_fd`).
  virtual void finish_close() {}
  /// "tcp/<local> => tcp/<remote>" for logs.
  virtual const std::string& describe() const = 0;
};

/// Opens a link to `ep`.
[[nodiscard]] asio::awaitable<Result<std::shared_ptr<Link>>> connect_link(asio::any_io_executor ex,
                                                                         Endpoint ep);

/// A bound listener; each new link (a TCP connection, or a UDP source
/// address) goes to the accept callback.
class Listener {
 public:
  virtual ~Listener() = default;
  /// The endpoint actually bound (with its port), e.g. "tcp/127.0.0.1:41234".
  virtual const std::string& locator() const = 0;
  virtual void close() = 0;
};

using AcceptFn = std::function<void(std::shared_ptr<Link>)>;

/// Binds `ep` (port 0 picks one; host `[::]` is dual-stack). Call on the io thread.
[[nodiscard]] Result<std::shared_ptr<Listener>> listen_link(const asio::any_io_executor& ex,
                                                            const Endpoint& ep, AcceptFn on_link);

}  // namespace kz
