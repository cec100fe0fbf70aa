#include "client/transport/udp.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "client/transport/io_error.hpp"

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

TransportError unresolved() { return TransportError::io("could not resolve to any address"); }

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<UdpTransport>, TransportError>> UdpTransport::connect(
    asio::any_io_executor executor, std::string remote, std::optional<std::string> local) {
  asio::ip::udp::endpoint bind_ep(asio::ip::udp::v4(), 0);
  if (local) {
    std::error_code ec;
    auto addr = asio::ip::make_address(*local, ec);
    if (ec) co_return std::unexpected(transport::io_error_text(ec));
    bind_ep = asio::ip::udp::endpoint(addr, 0);
  }
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.open(bind_ep.protocol(), ec);
  if (!ec) socket.bind(bind_ep, ec);
  if (ec) co_return std::unexpected(transport::io_error_text(ec));

  auto parts = split_host_port(remote);
  if (!parts) co_return std::unexpected(unresolved());
  asio::ip::udp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(
      parts->first, parts->second, asio::ip::resolver_base::numeric_service, kAwait);
  if (rec) co_return std::unexpected(transport::io_error_text(rec));
  bool connected = false;
  std::error_code last;
  for (const auto& entry : results) {
    // A socket bound to one family cannot reach the other.
    if (entry.endpoint().protocol() != bind_ep.protocol()) continue;
    socket.connect(entry.endpoint(), last);
    if (!last) {
      connected = true;
      break;
    }
  }
  if (!connected) co_return std::unexpected(last ? transport::io_error_text(last) : unresolved());

  auto local_ep = socket.local_endpoint(ec);
  if (ec) co_return std::unexpected(transport::io_error_text(ec));
  auto peer = socket.remote_endpoint(ec);
  if (ec) co_return std::unexpected(transport::io_error_text(ec));
  KIVO_DEBUG(kTarget, "Async UDP transport: local={}, remote={}", local_ep.address().to_string() +
             ":" + std::to_string(local_ep.port()), peer.address().to_string() + ":" +
             std::to_string(peer.port()));

  LinkInfo info;
  info.address = remote;
  info.transport_type = TransportType::Udp;
  co_return std::unique_ptr<UdpTransport>(new UdpTransport(std::move(socket), std::move(info)));
}

asio::awaitable<Result<MessageManager>> UdpTransport::open(base::Runtime& runtime,
                                                            std::string remote,
                                                            std::optional<std::string> local,
                                                            MessageConfig config) {
  auto t = co_await connect(runtime.executor(), std::move(remote), std::move(local));
  if (!t) co_return std::unexpected(ClientError::transport(std::move(t.error())));
  co_return MessageManager::start(runtime, std::move(*t), config);
}

asio::awaitable<std::expected<void, TransportError>> UdpTransport::send(
    std::span<const std::uint8_t> frame) {
  auto [ec, n] = co_await socket_.async_send(asio::buffer(frame.data(), frame.size()), kAwait);
  (void)n;
  if (ec) co_return std::unexpected(transport::io_error_text(ec));
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<std::size_t, TransportError>> UdpTransport::receive(
    std::span<std::uint8_t> buffer) {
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

asio::awaitable<std::expected<void, TransportError>> UdpTransport::close() {
  co_return std::expected<void, TransportError>{};
}

asio::ip::udp::endpoint UdpTransport::local_endpoint() const {
  std::error_code ec;
  return socket_.local_endpoint(ec);
}

}  // namespace kivo::client
