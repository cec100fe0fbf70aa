#include "client/transport/udp.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "client/transport/io_error.hpp"
#include "core/frame/frame.hpp"

namespace kivo::client {
namespace {

constexpr std::string_view kTarget = "kivo_client::transport::udp";
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

/// Splits "host:port" at its last colon; brackets around an IPv6 host go.
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::pair{host, text.substr(colon + 1)};
}

/// The endpoint of an address literal and a port in plain digits, which
/// the resolver would return unchanged; nullopt for anything else (host
/// names, scoped or shortened forms), which goes to the resolver. The
/// resolver runs on a thread of its own, started on first use: a connect
/// to a literal address would spend most of its time starting it.
std::optional<asio::ip::udp::endpoint> literal_endpoint(const std::string& host,
                                                        const std::string& port) {
  if (port.empty() || port.size() > 5 ||
      !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long number = std::stoul(port);
  if (number > 65535) return std::nullopt;
  std::error_code ec;
  asio::ip::address address;
  if (host.find(':') == std::string::npos) {
    address = asio::ip::make_address_v4(host, ec);
  } else if (host.find('%') == std::string::npos) {
    address = asio::ip::make_address_v6(host, ec);
  } else {
    return std::nullopt;
  }
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(address, static_cast<unsigned short>(number));
}

TransportError unresolved() { return TransportError::io("could not resolve to any address"); }

using Endpoints = std::vector<asio::ip::udp::endpoint>;

/// The endpoints of `host` and `port`, a literal's without the resolver.
asio::awaitable<std::expected<Endpoints, TransportError>> resolve(asio::any_io_executor executor,
                                                                  std::string host,
                                                                  std::string port) {
  if (auto literal = literal_endpoint(host, port)) co_return Endpoints{*literal};
  asio::ip::udp::resolver resolver(executor);
  auto [ec, results] =
      co_await resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service, kAwait);
  if (ec) co_return std::unexpected(transport::io_error_text(ec));
  Endpoints out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  co_return out;
}

/// Asks for a larger kernel receive buffer; what was granted is logged.
void enlarge_receive_buffer(asio::ip::udp::socket& socket) {
  std::error_code ec;
  socket.set_option(asio::socket_base::receive_buffer_size(kUdpReceiveBufferBytes), ec);
  asio::socket_base::receive_buffer_size granted;
  std::error_code get_ec;
  socket.get_option(granted, get_ec);
  // Linux reports twice the usable size (it counts its own bookkeeping).
  KIVO_DEBUG(kTarget, "UDP receive buffer: asked {} bytes, granted {} bytes{}",
             kUdpReceiveBufferBytes, get_ec ? -1 : granted.value(),
             ec ? " (" + ec.message() + ")" : std::string());
}

}  // namespace

/// The datagrams of the last `recvmmsg`, each in a slot as large as the
/// largest frame plus one byte, so an over-long datagram shows as cut.
struct UdpTransport::Batch {
  static constexpr std::size_t kSlotSize = core::frame::kFrameBufferSize + 64;
  std::array<std::array<std::uint8_t, kSlotSize>, kUdpReceiveBatch> slots{};
  std::array<iovec, kUdpReceiveBatch> iov{};
  std::array<mmsghdr, kUdpReceiveBatch> msgs{};
  std::size_t count = 0;
  std::size_t next = 0;

  Batch() {
    for (std::size_t i = 0; i < kUdpReceiveBatch; ++i) {
      iov[i] = {slots[i].data(), kSlotSize};
    }
  }
  /// Reads what the socket holds without waiting; the count or -1 (errno).
  int fill(int fd) {
    for (std::size_t i = 0; i < kUdpReceiveBatch; ++i) {
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(kUdpReceiveBatch),
                             MSG_DONTWAIT, nullptr);
    count = n > 0 ? static_cast<std::size_t>(n) : 0;
    next = 0;
    return n;
  }
};

UdpTransport::UdpTransport(asio::ip::udp::socket socket, LinkInfo info)
    : socket_(std::move(socket)), info_(std::move(info)), batch_(std::make_unique<Batch>()) {}

UdpTransport::~UdpTransport() = default;

namespace {

/// A socket bound to `local`:0 (all interfaces when absent), non-blocking,
/// with the larger receive buffer.
std::expected<asio::ip::udp::socket, TransportError> bound_socket(
    const asio::any_io_executor& executor, const std::optional<std::string>& local) {
  asio::ip::udp::endpoint bind_ep(asio::ip::udp::v4(), 0);
  if (local) {
    std::error_code ec;
    auto addr = asio::ip::make_address(*local, ec);
    if (ec) return std::unexpected(transport::io_error_text(ec));
    bind_ep = asio::ip::udp::endpoint(addr, 0);
  }
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.open(bind_ep.protocol(), ec);
  if (!ec) socket.bind(bind_ep, ec);
  if (ec) return std::unexpected(transport::io_error_text(ec));
  enlarge_receive_buffer(socket);
  // Sends try at once and report a full buffer instead of blocking.
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected(transport::io_error_text(ec));
  return socket;
}

}  // namespace

std::expected<std::unique_ptr<UdpTransport>, TransportError> UdpTransport::connected(
    asio::ip::udp::socket socket, const std::string& remote, const std::vector<asio::ip::udp::endpoint>& endpoints) {
  std::error_code ec;
  const auto family = socket.local_endpoint(ec).protocol();
  bool done = false;
  std::error_code last;
  for (const auto& endpoint : endpoints) {
    // A socket bound to one family cannot reach the other.
    if (endpoint.protocol() != family) continue;
    socket.connect(endpoint, last);
    if (!last) {
      done = true;
      break;
    }
  }
  if (!done) return std::unexpected(last ? transport::io_error_text(last) : unresolved());

  auto local_ep = socket.local_endpoint(ec);
  if (ec) return std::unexpected(transport::io_error_text(ec));
  auto peer = socket.remote_endpoint(ec);
  if (ec) return std::unexpected(transport::io_error_text(ec));
  KIVO_DEBUG(kTarget, "Async UDP transport: local={}, remote={}", local_ep.address().to_string() +
             ":" + std::to_string(local_ep.port()), peer.address().to_string() + ":" +
             std::to_string(peer.port()));

  LinkInfo info;
  info.address = remote;
  info.transport_type = TransportType::Udp;
  return std::unique_ptr<UdpTransport>(new UdpTransport(std::move(socket), std::move(info)));
}

asio::awaitable<std::expected<std::unique_ptr<UdpTransport>, TransportError>> UdpTransport::connect(
    asio::any_io_executor executor, std::string remote, std::optional<std::string> local) {
  auto socket = bound_socket(executor, local);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto parts = split_host_port(remote);
  if (!parts) co_return std::unexpected(unresolved());
  auto endpoints = co_await resolve(executor, parts->first, parts->second);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  co_return connected(std::move(*socket), remote, *endpoints);
}

std::optional<std::expected<std::unique_ptr<UdpTransport>, TransportError>>
UdpTransport::connect_now(asio::any_io_executor executor, const std::string& remote,
                          const std::optional<std::string>& local) {
  auto parts = split_host_port(remote);
  if (!parts) return std::nullopt;
  auto literal = literal_endpoint(parts->first, parts->second);
  if (!literal) return std::nullopt;
  auto socket = bound_socket(std::move(executor), local);
  if (!socket) return std::unexpected(std::move(socket.error()));
  return connected(std::move(*socket), remote, {*literal});
}

asio::awaitable<std::expected<void, TransportError>> UdpTransport::send(
    std::span<const std::uint8_t> frame) {
  // A datagram socket almost always has room: send at once, and go through
  // the reactor (a wake-up and a hand-off) only when it has none.
  std::error_code now;
  socket_.send(asio::buffer(frame.data(), frame.size()), 0, now);
  if (!now) co_return std::expected<void, TransportError>{};
  if (now != asio::error::would_block && now != asio::error::try_again) {
    co_return std::unexpected(transport::io_error_text(now));
  }
  auto [ec, n] = co_await socket_.async_send(asio::buffer(frame.data(), frame.size()), kAwait);
  (void)n;
  if (ec) co_return std::unexpected(transport::io_error_text(ec));
  co_return std::expected<void, TransportError>{};
}

std::expected<bool, TransportError> UdpTransport::try_send(std::span<const std::uint8_t> frame) {
  // The descriptor, not the socket object: the receive may be using that
  // on another thread.
  if (::send(socket_.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
    return true;
  }
  const int err = errno;
  if (err == EAGAIN || err == EINTR) return false;  // EWOULDBLOCK is EAGAIN
  return std::unexpected(transport::io_error_text(std::error_code(err, std::system_category())));
}

asio::awaitable<std::expected<std::size_t, TransportError>> UdpTransport::receive(
    std::span<std::uint8_t> buffer) {
  Batch& b = *batch_;
  if (buffer.size() < Batch::kSlotSize) {
    // Datagrams come in batches: one wake-up and one system call serve
    // up to kUdpReceiveBatch of them.
    while (b.next == b.count) {
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kAwait);
      if (ec == asio::error::operation_aborted) co_return std::size_t{0};
      if (ec) co_return std::unexpected(transport::io_error_text(ec));
      if (b.fill(socket_.native_handle()) >= 0) continue;
      const int err = errno;
      // ICMP port-unreachable from an earlier send: not this datagram's fault.
      if (err == EAGAIN || err == EINTR || err == ECONNREFUSED) continue;  // EWOULDBLOCK is EAGAIN
      co_return std::unexpected(
          transport::io_error_text(std::error_code(err, std::system_category())));
    }
    const mmsghdr& m = b.msgs[b.next];
    const auto& slot = b.slots[b.next];
    ++b.next;
    // A longer datagram is cut to the buffer; that is not an error here.
    const std::size_t n = std::min<std::size_t>(m.msg_len, buffer.size());
    std::copy_n(slot.data(), n, buffer.data());
    co_return n;
  }
  // A buffer larger than a batch slot: one datagram straight into it.
  for (;;) {
    auto [ec, n] =
        co_await socket_.async_receive(asio::buffer(buffer.data(), buffer.size()), kAwait);
    // A longer datagram is cut to the buffer; that is not an error here.
    if (ec == asio::error::message_size) co_return buffer.size();
    // ICMP port-unreachable from an earlier send: not this datagram's fault.
    if (ec == asio::error::connection_refused) continue;
    if (ec == asio::error::operation_aborted) co_return std::size_t{0};
    if (ec) co_return std::unexpected(transport::io_error_text(ec));
    co_return n;
  }
}

bool UdpTransport::holds_frame() const { return batch_->next < batch_->count; }

asio::awaitable<std::expected<void, TransportError>> UdpTransport::close() {
  co_return std::expected<void, TransportError>{};
}

asio::ip::udp::endpoint UdpTransport::local_endpoint() const {
  std::error_code ec;
  return socket_.local_endpoint(ec);
}

}  // namespace kivo::client
