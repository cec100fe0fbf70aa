/*
 * Moves batches of bytes over TCP and UDP sockets behind one link interface. `connect_link`
 * resolves an endpoint and wraps a connected socket, while `listen_link` binds one and starts a
 * coroutine that hands each new link to the accept callback. TCP is a stream, so each batch gets a
 * little-endian length in front and the reader cuts batches back out of a buffer; on UDP a
 * datagram is the batch. A TCP write made in place may leave a tail, which has to go out before
 * any later batch. The write mutex guards that tail, the closed flag and the count of threads
 * holding the descriptor. A UDP listener has one socket for all its sources and sorts datagrams
 * into a queue per source address.
 */
#include "zenoh/link.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/core.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "zenoh/notify.hpp"

namespace kz {

namespace {

constexpr const char* kLog = "zenoh_link";

// Makes an awaited operation store its error in `ec` instead of throwing. `ec` is held by
// reference, so it must live until the operation completes; callers keep it as a local of the
// awaiting coroutine.
auto use_ec(asio::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

Error io_error(std::string_view what, const asio::error_code& ec) {
  return Error(ErrorKind::Io, fmt::format("{}: {}", what, ec.message()));
}

std::string ip_text(const asio::ip::address& a) {
  // IPv6 text has colons of its own, so brackets keep the port apart: `::1` with port 80 gives
  // `[::1]:80`.
  if (a.is_v6()) return fmt::format("[{}]", a.to_string());
  return a.to_string();
}

template <class Ep>
std::string ep_text(const char* proto, const Ep& ep) {
  return fmt::format("{}/{}:{}", proto, ip_text(ep.address()), ep.port());
}

// Addresses for a host: a literal, or names resolved by the system.
template <class Proto>
asio::awaitable<Result<std::vector<typename Proto::endpoint>>> resolve(asio::any_io_executor ex,
                                                                       Endpoint ep) {
  std::vector<typename Proto::endpoint> out;
  asio::error_code ec;
  // A literal address fails to parse for any host name, so an error here only means that the
  // resolver must be asked. `ec` is then overwritten by the lookup.
  auto addr = asio::ip::make_address(ep.host, ec);
  if (!ec) {
    out.emplace_back(addr, ep.port);
    co_return out;
  }
  typename Proto::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(ep.host, std::to_string(ep.port), use_ec(ec));
  if (ec) co_return std::unexpected(io_error(fmt::format("resolve {}", ep.host), ec));
  for (const auto& r : results) out.push_back(r.endpoint());
  // A successful result therefore holds at least one endpoint, which `connect_link` relies on when
  // it takes `front()` for UDP.
  if (out.empty()) co_return fail(ErrorKind::Io, fmt::format("no address for {}", ep.host));
  co_return out;
}

// --- TCP -------------------------------------------------------------------

class TcpLink final : public Link, public std::enable_shared_from_this<TcpLink> {
 public:
  // `fd_` is read from the member `sock_`, not from the moved-from argument. Errors of the calls
  // below are dropped: they can only cost latency or leave a default endpoint in the log text.
  explicit TcpLink(asio::ip::tcp::socket sock) : sock_(std::move(sock)), fd_(sock_.native_handle()) {
    asio::error_code ec;
    sock_.set_option(asio::ip::tcp::no_delay(true), ec);
    auto local = sock_.local_endpoint(ec);
    auto remote = sock_.remote_endpoint(ec);
    text_ = fmt::format("{} => {}", ep_text("tcp", local), ep_text("tcp", remote));
  }

  std::size_t max_batch() const override { return kTcpMaxBatch; }

  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> batch) override {
    if (batch.size() > kTcpMaxBatch) {
      co_return fail(ErrorKind::TooLarge, fmt::format("batch of {} bytes", batch.size()));
    }
    std::array<std::uint8_t, 4> prefix{};
    std::size_t n = length_prefix();
    // Lowest byte first: a batch of 300 bytes (0x012C) gets the prefix 2C 01, or 2C 01 00 00 with
    // the wide length.
    for (std::size_t i = 0; i < n; ++i) prefix[i] = static_cast<std::uint8_t>(batch.size() >> (8 * i));
    // Prefix and body go into one gathered write. `prefix` lives in the coroutine frame, but
    // `batch` is only a view, so the caller must keep its bytes alive until the write completes.
    std::array<asio::const_buffer, 2> bufs{asio::buffer(prefix.data(), n),
                                           asio::buffer(batch.data(), batch.size())};
    asio::error_code ec;
    co_await asio::async_write(sock_, bufs, use_ec(ec));
    if (ec) co_return std::unexpected(io_error("tcp write", ec));
    co_return Result<void>{};
  }

  Result<WriteNow> try_write(std::span<const std::vector<std::uint8_t>> batches) override {
    // A plain non-blocking send on the descriptor: it touches no Asio state,
    // so it may run beside the io thread's read.
    constexpr std::size_t kMaxBatches = 64;
    // The arrays below are sized for this many batches. A longer run is refused before anything is
    // sent, so the caller can still pass all of it to `write_many`.
    if (batches.size() > kMaxBatches) return WriteNow::Refused;
    std::size_t n = length_prefix();
    std::array<std::uint8_t, kMaxBatches * 4> prefixes{};
    std::array<iovec, kMaxBatches * 2> iov{};
    std::size_t total = 0;
    for (std::size_t k = 0; k < batches.size(); ++k) {
      const auto& b = batches[k];
      if (b.size() > kTcpMaxBatch) {
        return fail(ErrorKind::TooLarge, fmt::format("batch of {} bytes", b.size()));
      }
      for (std::size_t i = 0; i < n; ++i) {
        // Prefixes are packed `n` bytes apart, so the array is filled only up to 2 or 4 bytes per
        // batch.
        prefixes[k * n + i] = static_cast<std::uint8_t>(b.size() >> (8 * i));
      }
      iov[2 * k] = {prefixes.data() + k * n, n};
      // `iovec` has no const form; `sendmsg` only reads from the memory.
      iov[2 * k + 1] = {const_cast<std::uint8_t*>(b.data()), b.size()};
      total += n + b.size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = batches.size() * 2;
    std::lock_guard lock(wmu_);
    // Checked under the lock that `close` also takes, so the descriptor cannot be closed between
    // this test and the send.
    if (closed_) return fail(ErrorKind::Closed, "tcp write: link closed");
    // An unsent tail may end in the middle of a batch. Sending anything before it would put
    // foreign bytes inside that batch, and the peer would lose the framing.
    if (!tail_.empty()) return WriteNow::Refused;
    // `MSG_NOSIGNAL` turns a write to a broken connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t w = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno != EAGAIN && errno != EINTR) {  // EWOULDBLOCK is EAGAIN here
        return fail(ErrorKind::Io, fmt::format("tcp write: {}", std::strerror(errno)));
      }
      // Nothing went out, so the whole run is kept as the tail below and the result is `Pending`,
      // not an error.
      w = 0;
    }
    auto done = static_cast<std::size_t>(w);
    if (done == total) return WriteNow::Sent;
    // Keep what did not go out, to be written first by `write_many`.
    tail_.reserve(total - done);
    // Skips the pieces that went out whole and copies the rest. With 2-byte prefixes, batches of
    // 10 and 20 bytes and 15 of 34 bytes sent, `done` falls 15, 13, 3, 1; the tail is then the
    // last 19 bytes of the second batch. The copy is needed because the caller's batches need not
    // outlive this call.
    for (std::size_t i = 0; i < batches.size() * 2; ++i) {
      const auto* base = static_cast<const std::uint8_t*>(iov[i].iov_base);
      std::size_t len = iov[i].iov_len;
      if (done >= len) {
        done -= len;
        continue;
      }
      tail_.insert(tail_.end(), base + done, base + len);
      done = 0;
    }
    return WriteNow::Pending;
  }

  asio::awaitable<Result<void>> write_many(
      std::span<const std::vector<std::uint8_t>> batches) override {
    std::vector<std::uint8_t> tail;
    {
      std::lock_guard lock(wmu_);
      // Takes the tail into the coroutine frame, so the mutex is not held across the await and the
      // bytes stay in place while they are written. `tail_` now looks empty to `try_write`, which
      // is why the two must not overlap.
      tail.swap(tail_);
    }
    if (tail.empty() && batches.empty()) co_return Result<void>{};
    std::vector<std::uint8_t> prefixes;
    std::vector<asio::const_buffer> bufs;
    // The tail comes first and gets no new prefix: it continues bytes that were already framed.
    // With no batches at all, the call just flushes it.
    if (!tail.empty()) bufs.emplace_back(tail.data(), tail.size());
    std::size_t n = length_prefix();
    prefixes.reserve(batches.size() * n);
    for (const auto& b : batches) {
      // Every size is checked before the write starts, so an oversized batch late in the run does
      // not leave the earlier ones half sent.
      if (b.size() > kTcpMaxBatch) {
        co_return fail(ErrorKind::TooLarge, fmt::format("batch of {} bytes", b.size()));
      }
      for (std::size_t i = 0; i < n; ++i) prefixes.push_back(static_cast<std::uint8_t>(b.size() >> (8 * i)));
    }
    // Buffers are built in a second pass, once `prefixes` has stopped growing, because they hold
    // raw pointers into it.
    for (std::size_t k = 0; k < batches.size(); ++k) {
      bufs.emplace_back(prefixes.data() + k * n, n);
      bufs.emplace_back(batches[k].data(), batches[k].size());
    }
    asio::error_code ec;
    co_await asio::async_write(sock_, bufs, use_ec(ec));
    if (ec) co_return std::unexpected(io_error("tcp write", ec));
    co_return Result<void>{};
  }

  asio::awaitable<Result<base::Bytes>> read() override {
    // Reads go through a buffer so that a run of small batches costs one
    // system call, not two per batch.
    std::size_t n = length_prefix();
    // `fill` may move the unread bytes to the front and reset `rpos_`, so positions are computed
    // from `rpos_` again after each call and not kept across it.
    if (auto r = co_await fill(n); !r) co_return std::unexpected(r.error());
    std::size_t len = 0;
    for (std::size_t i = 0; i < n; ++i) len |= static_cast<std::size_t>(rbuf_[rpos_ + i]) << (8 * i);
    // A batch never exceeds the 16-bit batch size, whatever the prefix width.
    if (len > kTcpMaxBatch) {
      co_return fail(ErrorKind::TooLarge, fmt::format("incoming batch of {} bytes", len));
    }
    // The prefix has not been consumed yet, so it counts towards the bytes needed: a 100-byte
    // batch with a 2-byte prefix asks for 102.
    if (auto r = co_await fill(n + len); !r) co_return std::unexpected(r.error());
    // Copied out because later reads move and overwrite `rbuf_`.
    auto body = base::Bytes::copy_from(std::span(rbuf_.data() + rpos_ + n, len));
    rpos_ += n + len;
    co_return body;
  }

  // Atomic because `try_write` may read the width on another thread. Each read or write call loads
  // it once, so one call never mixes both widths.
  void set_wide_length(bool wide) override { wide_.store(wide); }
  std::size_t length_prefix() const override { return wide_.load() ? 4 : 2; }
  bool more_buffered() const override { return rend_ > rpos_; }

  void close() override {
    // Under the write lock: a write in place never sees a descriptor that
    // is closed, or already reused.
    std::lock_guard lock(wmu_);
    // Set even when the real close is put off, so `try_write` fails and `acquire_fd` gives out no
    // further holds. From here the number of holders can only fall.
    closed_ = true;
    asio::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    // The shutdown ends a poll on it; the last holder closes it.
    if (fd_users_ > 0) {
      close_deferred_ = true;
      return;
    }
    sock_.close(ec);
  }

  bool direct_read() const override { return true; }

  void wait_readable(std::function<void(const std::error_code&)> handler) override {
    // Also from a thread holding the descriptor: the reactor guards the
    // operation queues, and the socket is not closed while held.
    sock_.async_wait(asio::socket_base::wait_read,
                     [h = std::move(handler)](const asio::error_code& ec) { h(ec); });
  }

  Result<bool> read_now(const std::function<bool(base::Bytes)>& on_batch, int max_reads,
                        bool until_dry) override {
    const std::size_t n = length_prefix();
    bool drained = false;
    for (int reads = 0;;) {
      // Whole batches already here first: the handshake may have read ahead.
      while (rend_ - rpos_ >= n) {
        std::size_t len = 0;
        for (std::size_t i = 0; i < n; ++i) {
          len |= static_cast<std::size_t>(rbuf_[rpos_ + i]) << (8 * i);
        }
        if (len > kTcpMaxBatch) {
          return fail(ErrorKind::TooLarge, fmt::format("incoming batch of {} bytes", len));
        }
        // The batch is still partial, so its bytes stay where they are for the next receive. With
        // 5 bytes unread and a 2-byte prefix saying 10, 12 are needed and the loop stops here.
        if (rend_ - rpos_ < n + len) break;
        auto body = base::Bytes::copy_from(std::span(rbuf_.data() + rpos_ + n, len));
        // Moved on before the callback runs, so a batch at which the callback stops counts as
        // consumed and is not delivered twice.
        rpos_ += n + len;
        if (!on_batch(std::move(body))) return rend_ > rpos_;
      }
      // Tested only after the loop above, so whole batches from the last short read are still
      // delivered before returning.
      if (drained) return false;
      if (reads == max_reads) return true;
      // What is left is less than one whole batch with its prefix, at most half of the buffer.
      // Moving it to the front always leaves room, so `recv` is never asked for 0 bytes and a
      // result of 0 can only mean the end of the stream.
      if (rpos_ > 0) {
        std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
      }
      // Counted before the call, so interrupted calls use up the budget as well.
      ++reads;
      const std::size_t room = rbuf_.size() - rend_;
      const ssize_t got = ::recv(fd_, rbuf_.data() + rend_, room, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (got > 0) {
        rend_ += static_cast<std::size_t>(got);
        // Less than asked for: what had arrived is read. The caller's next
        // wait re-checks readiness, so no call is spent to see it empty.
        if (static_cast<std::size_t>(got) < room && !until_dry) drained = true;
        continue;
      }
      if (got == 0) return fail(ErrorKind::Io, "tcp read: End of file");
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return false;  // EWOULDBLOCK is EAGAIN here
      return fail(ErrorKind::Io, fmt::format("tcp read: {}", std::strerror(errno)));
    }
  }

  int acquire_fd() override {
    std::lock_guard lock(wmu_);
    if (closed_) return -1;
    // Each successful call needs one matching `release_fd`; a missing one would keep a closed
    // link's socket open.
    ++fd_users_;
    return fd_;
  }

  bool release_fd() override {
    std::lock_guard lock(wmu_);
    if (--fd_users_ > 0 || !close_deferred_) return false;
    // Cleared so that only one release reports true and the io thread is asked to finish the close
    // once.
    close_deferred_ = false;
    // The socket is the io thread's.
    return true;
  }

  void finish_close() override {
    std::lock_guard guard(wmu_);
    if (fd_users_ > 0) {
      close_deferred_ = true;
      return;
    }
    asio::error_code ec;
    sock_.close(ec);
  }

  const std::string& describe() const override { return text_; }

 private:
  // Makes `need` unread bytes available at rbuf_[rpos_].
  asio::awaitable<Result<void>> fill(std::size_t need) {
    if (rend_ - rpos_ >= need) co_return Result<void>{};
    if (rpos_ > 0) {
      // Source and target may overlap, which `memmove` allows and `memcpy` does not.
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    // `rpos_` is 0 here, so `rend_` is the number of unread bytes. Each read offers all the free
    // space rather than just what is missing, so later batches may arrive with this one;
    // `more_buffered` and `read_now` find them in the buffer.
    while (rend_ < need) {
      asio::error_code ec;
      std::size_t got = co_await sock_.async_read_some(
          asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_), use_ec(ec));
      if (ec) co_return std::unexpected(io_error("tcp read", ec));
      rend_ += got;
    }
    co_return Result<void>{};
  }

  asio::ip::tcp::socket sock_;
  // Must stay declared after `sock_`, since members are initialised in declaration order and this
  // one is read from the socket.
  int fd_;
  std::atomic<bool> wide_{false};
  std::string text_;
  std::mutex wmu_;
  bool closed_ = false;              // guarded by wmu_
  int fd_users_ = 0;                 // guarded by wmu_: threads holding the descriptor
  bool close_deferred_ = false;      // guarded by wmu_: closed while held
  std::vector<std::uint8_t> tail_;  // guarded by wmu_: left by a write in place
  // Holds at least one whole batch with its prefix.
  std::vector<std::uint8_t> rbuf_ = std::vector<std::uint8_t>(2 * (kTcpMaxBatch + 4));
  // Unread bytes are those from `rpos_` up to `rend_`. No lock guards these or `rbuf_`, so there
  // must be only one reader at a time.
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
};

class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(asio::ip::tcp::acceptor acceptor, AcceptFn on_link)
      : acceptor_(std::move(acceptor)), on_link_(std::move(on_link)) {
    asio::error_code ec;
    // Asked of the bound socket, so a request for port 0 shows the port the system picked.
    locator_ = ep_text("tcp", acceptor_.local_endpoint(ec));
  }

  void start() {
    // Kept out of the constructor because `shared_from_this` needs an existing `shared_ptr` owner.
    // The coroutine holds its own reference, so the listener lives until the loop ends, even if
    // every other owner lets go.
    asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
  }

  const std::string& locator() const override { return locator_; }

  void close() override {
    asio::error_code ec;
    // A pending accept then completes with an error; the loop sees the closed acceptor, ends and
    // drops its reference.
    acceptor_.close(ec);
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<TcpListener> self) {
    while (self->acceptor_.is_open()) {
      asio::error_code ec;
      auto sock = co_await self->acceptor_.async_accept(use_ec(ec));
      if (ec) {
        if (!self->acceptor_.is_open()) break;
        KIVO_WARN(kLog, "accept on {} failed: {}", self->locator_, ec.message());
        continue;
      }
      auto link = std::make_shared<TcpLink>(std::move(sock));
      KIVO_DEBUG(kLog, "accepted {}", link->describe());
      // The listener keeps no reference, so the link lives only as long as the callback's side
      // holds it.
      self->on_link_(std::move(link));
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  AcceptFn on_link_;
  std::string locator_;
};

// --- UDP -------------------------------------------------------------------

constexpr std::size_t kUdpReceiveBuffer = 65536;

// Uses a connected socket, so sends need no address and the system delivers only datagrams from
// that one peer. `write_many` and `try_write` are inherited: one send per batch, and no write in
// place.
class UdpLink final : public Link {
 public:
  explicit UdpLink(asio::ip::udp::socket sock) : sock_(std::move(sock)) {
    asio::error_code ec;
    text_ = fmt::format("{} => {}", ep_text("udp", sock_.local_endpoint(ec)),
                        ep_text("udp", sock_.remote_endpoint(ec)));
  }

  std::size_t max_batch() const override { return kUdpMaxBatch; }

  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> batch) override {
    if (batch.size() > kUdpMaxBatch) {
      co_return fail(ErrorKind::TooLarge, fmt::format("datagram of {} bytes", batch.size()));
    }
    asio::error_code ec;
    co_await sock_.async_send(asio::buffer(batch.data(), batch.size()), use_ec(ec));
    if (ec) co_return std::unexpected(io_error("udp send", ec));
    co_return Result<void>{};
  }

  asio::awaitable<Result<base::Bytes>> read() override {
    std::vector<std::uint8_t> buf(kUdpReceiveBuffer);
    asio::error_code ec;
    std::size_t n = co_await sock_.async_receive(asio::buffer(buf), use_ec(ec));
    if (ec) co_return std::unexpected(io_error("udp receive", ec));
    // Cuts the buffer down to the datagram's real size; an empty datagram gives an empty batch,
    // not an error.
    buf.resize(n);
    co_return base::Bytes(std::move(buf));
  }

  void close() override {
    asio::error_code ec;
    sock_.close(ec);
  }

  const std::string& describe() const override { return text_; }

 private:
  asio::ip::udp::socket sock_;
  std::string text_;
};

class UdpListener;

// One source address of a UDP listener; datagrams arrive through a queue.
class UdpAcceptedLink final : public Link {
 public:
  UdpAcceptedLink(std::shared_ptr<asio::ip::udp::socket> sock, asio::ip::udp::endpoint remote,
                  std::function<void()> on_close)
      : sock_(std::move(sock)),
        remote_(remote),
        notify_(sock_->get_executor()),
        on_close_(std::move(on_close)) {
    asio::error_code ec;
    text_ = fmt::format("{} => {}", ep_text("udp", sock_->local_endpoint(ec)), ep_text("udp", remote));
  }

  std::size_t max_batch() const override { return kUdpMaxBatch; }

  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> batch) override {
    if (closed_) co_return fail(ErrorKind::Closed);
    if (batch.size() > kUdpMaxBatch) {
      co_return fail(ErrorKind::TooLarge, fmt::format("datagram of {} bytes", batch.size()));
    }
    asio::error_code ec;
    co_await sock_->async_send_to(asio::buffer(batch.data(), batch.size()), remote_, use_ec(ec));
    if (ec) co_return std::unexpected(io_error("udp send", ec));
    co_return Result<void>{};
  }

  asio::awaitable<Result<base::Bytes>> read() override {
    while (queue_.empty() && !closed_) co_await notify_.wait();
    // Checked before the queue, so closing discards datagrams that were queued but not yet read.
    if (closed_) co_return fail(ErrorKind::Closed);
    base::Bytes out = std::move(queue_.front());
    queue_.pop_front();
    co_return out;
  }

  bool more_buffered() const override { return !queue_.empty(); }

  void push(base::Bytes datagram) {
    // A peer that floods one link cannot grow the queue without bound.
    if (queue_.size() >= 1024) return;
    // Only accepted datagrams wake the reader; one that finds the queue full has been dropped
    // silently, a loss that UDP permits anyway.
    queue_.push_back(std::move(datagram));
    notify_.notify();
  }

  void close() override {
    // Makes a second close harmless: `on_close_` erases the map entry by address, and by then a
    // newer link from the same source may own that entry.
    if (closed_) return;
    closed_ = true;
    notify_.notify();
    if (on_close_) on_close_();
  }

  const std::string& describe() const override { return text_; }

 private:
  // Shared with the listener and its other links, so closing this link leaves the socket open. It
  // is declared before `notify_`, which takes its executor from it.
  std::shared_ptr<asio::ip::udp::socket> sock_;
  asio::ip::udp::endpoint remote_;
  Notify notify_;
  std::deque<base::Bytes> queue_;
  bool closed_ = false;
  std::function<void()> on_close_;
  std::string text_;
};

class UdpListener final : public Listener, public std::enable_shared_from_this<UdpListener> {
 public:
  UdpListener(asio::ip::udp::socket sock, AcceptFn on_link)
      : sock_(std::make_shared<asio::ip::udp::socket>(std::move(sock))),
        on_link_(std::move(on_link)) {
    asio::error_code ec;
    locator_ = ep_text("udp", sock_->local_endpoint(ec));
  }

  void start() {
    asio::co_spawn(sock_->get_executor(), receive_loop(shared_from_this()), asio::detached);
  }

  const std::string& locator() const override { return locator_; }

  void close() override {
    asio::error_code ec;
    sock_->close(ec);
    // Each link's `close` calls back to erase itself from `links_`. Walking a moved-out map keeps
    // those erases from invalidating the iterator.
    auto links = std::move(links_);
    for (auto& [ep, weak] : links) {
      if (auto link = weak.lock()) link->close();
    }
  }

 private:
  static asio::awaitable<void> receive_loop(std::shared_ptr<UdpListener> self) {
    std::vector<std::uint8_t> buf(kUdpReceiveBuffer);
    while (self->sock_->is_open()) {
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      std::size_t n = co_await self->sock_->async_receive_from(asio::buffer(buf), from, use_ec(ec));
      if (ec) {
        if (!self->sock_->is_open()) break;
        KIVO_DEBUG(kLog, "udp receive on {} failed: {}", self->locator_, ec.message());
        continue;
      }
      // `buf` is reused for the next datagram, so the queue needs its own copy.
      auto datagram = base::Bytes::copy_from(std::span(buf.data(), n));
      auto it = self->links_.find(from);
      // An entry may outlive its link when the link was dropped without `close`. The lock then
      // gives null and the source is treated as new, replacing the stale entry.
      std::shared_ptr<UdpAcceptedLink> link = it == self->links_.end() ? nullptr : it->second.lock();
      if (!link) {
        // A strong reference here would let every accepted link keep the listener alive.
        std::weak_ptr<UdpListener> weak_self = self;
        link = std::make_shared<UdpAcceptedLink>(self->sock_, from, [weak_self, from] {
          if (auto s = weak_self.lock()) s->links_.erase(from);
        });
        self->links_[from] = link;
        KIVO_DEBUG(kLog, "new udp source {}", link->describe());
        // Queued before the callback sees the link, so its first `read` finds the datagram that
        // created it.
        link->push(std::move(datagram));
        self->on_link_(link);
        continue;
      }
      link->push(std::move(datagram));
    }
  }

  std::shared_ptr<asio::ip::udp::socket> sock_;
  AcceptFn on_link_;
  std::string locator_;
  std::map<asio::ip::udp::endpoint, std::weak_ptr<UdpAcceptedLink>> links_;
};

}  // namespace

void Link::wait_readable(std::function<void(const std::error_code&)> handler) {
  // Runs the handler at once, inside this call, so a caller must be ready for it before
  // `wait_readable` returns.
  handler(asio::error::operation_not_supported);
}

Result<bool> Link::read_now(const std::function<bool(base::Bytes)>& /*on_batch*/,
                            int /*max_reads*/, bool /*until_dry*/) {
  return fail(ErrorKind::Io, "this link is read by its io thread only");
}

asio::awaitable<Result<void>> Link::write_many(std::span<const std::vector<std::uint8_t>> batches) {
  // Sends one batch after another and stops at the first failure; the batches before it have
  // already been written.
  for (const auto& b : batches) {
    auto r = co_await write(b);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<Link>>> connect_link(asio::any_io_executor ex, Endpoint ep) {
  if (ep.proto == Endpoint::Proto::Tcp) {
    auto addrs = co_await resolve<asio::ip::tcp>(ex, ep);
    if (!addrs) co_return std::unexpected(addrs.error());
    asio::error_code ec;
    for (const auto& a : *addrs) {
      // Each address gets a fresh socket, so a failed attempt leaves no state for the next, nor
      // one opened for the other IP version. If all fail, `ec` holds the error of the last one
      // tried.
      asio::ip::tcp::socket sock(ex);
      co_await sock.async_connect(a, use_ec(ec));
      if (!ec) {
        auto link = std::make_shared<TcpLink>(std::move(sock));
        KIVO_DEBUG(kLog, "connected {}", link->describe());
        co_return std::shared_ptr<Link>(std::move(link));
      }
    }
    co_return std::unexpected(io_error(fmt::format("connect {}", ep.to_string()), ec));
  }
  auto addrs = co_await resolve<asio::ip::udp>(ex, ep);
  if (!addrs) co_return std::unexpected(addrs.error());
  asio::error_code ec;
  const auto& a = addrs->front();
  asio::ip::udp::socket sock(ex);
  sock.open(a.protocol(), ec);
  // Connecting a UDP socket only fixes the peer address and sends nothing, so success does not
  // show that anyone is listening there.
  if (!ec) sock.connect(a, ec);
  if (ec) co_return std::unexpected(io_error(fmt::format("connect {}", ep.to_string()), ec));
  co_return std::shared_ptr<Link>(std::make_shared<UdpLink>(std::move(sock)));
}

Result<std::shared_ptr<Listener>> listen_link(const asio::any_io_executor& ex, const Endpoint& ep,
                                              AcceptFn on_link) {
  asio::error_code ec;
  auto addr = asio::ip::make_address(ep.host, ec);
  if (ec) {
    // Names are not looked up here, as this function does not wait; `localhost` is the one name
    // accepted and maps to the IPv4 loopback only.
    if (ep.host != "localhost") {
      return fail(ErrorKind::BadEndpoint, fmt::format("listen needs an IP address: {}", ep.host));
    }
    addr = asio::ip::make_address("127.0.0.1");
    ec.clear();
  }
  if (ep.proto == Endpoint::Proto::Tcp) {
    asio::ip::tcp::endpoint bind_ep(addr, ep.port);
    asio::ip::tcp::acceptor acceptor(ex);
    acceptor.open(bind_ep.protocol(), ec);
    // Each later step runs only while `ec` is clear, so the error reported is that of the first
    // step that failed. Reusing the address lets a restarted listener bind while old connections
    // are still in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    // "[::]" takes IPv4 peers too.
    if (!ec && addr.is_v6() && addr.to_v6().is_unspecified()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    // Comes after the options, since address reuse and dual-stack mode have to be set before the
    // bind to take effect.
    if (!ec) acceptor.bind(bind_ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(io_error(fmt::format("listen {}", ep.to_string()), ec));
    auto l = std::make_shared<TcpListener>(std::move(acceptor), std::move(on_link));
    l->start();
    return std::shared_ptr<Listener>(std::move(l));
  }
  asio::ip::udp::endpoint bind_ep(addr, ep.port);
  asio::ip::udp::socket sock(ex);
  sock.open(bind_ep.protocol(), ec);
  // As for TCP, the unspecified IPv6 address is opened to IPv4 peers before the bind; a specific
  // IPv6 address keeps the system default.
  if (!ec && addr.is_v6() && addr.to_v6().is_unspecified()) sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec) sock.bind(bind_ep, ec);
  if (ec) return std::unexpected(io_error(fmt::format("listen {}", ep.to_string()), ec));
  auto l = std::make_shared<UdpListener>(std::move(sock), std::move(on_link));
  l->start();
  return std::shared_ptr<Listener>(std::move(l));
}

}  // namespace kz
