#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "client/transport/transport.hpp"

namespace kivo::client {

/// A UDP socket connected to one device; every datagram is one frame.
class UdpTransport final : public Transport {
 public:
  /// Binds to `local`:0 (all interfaces when absent), connects to `remote`
  /// ("host:port", "[v6]:port") and returns the transport.
  [[nodiscard]] static asio::awaitable<std::expected<std::unique_ptr<UdpTransport>, TransportError>>
  connect(asio::any_io_executor executor, std::string remote, std::optional<std::string> local);

  /// `connect` on the calling thread when `remote` needs no resolver (an
  /// address literal and a port in digits): no task, no wait. Nothing for
  /// any other address, which only `connect` can reach.
  [[nodiscard]] static std::optional<std::expected<std::unique_ptr<UdpTransport>, TransportError>>
  connect_now(asio::any_io_executor executor, const std::string& remote,
              const std::optional<std::string>& local);

  asio::awaitable<std::expected<void, TransportError>> send(
      std::span<const std::uint8_t> frame) override;
  /// A datagram goes out whole or not at all: straight to the socket.
  std::expected<bool, TransportError> try_send(std::span<const std::uint8_t> frame) override;
  asio::awaitable<std::expected<std::size_t, TransportError>> receive(
      std::span<std::uint8_t> buffer) override;
  bool holds_frame() const override;
  const LinkInfo& link_info() const override { return info_; }
  asio::awaitable<std::expected<void, TransportError>> close() override;

  asio::ip::udp::endpoint local_endpoint() const;

  ~UdpTransport() override;

 private:
  UdpTransport(asio::ip::udp::socket socket, LinkInfo info);
  /// Connects a bound socket to the first of `endpoints` of its family.
  static std::expected<std::unique_ptr<UdpTransport>, TransportError> connected(
      asio::ip::udp::socket socket, const std::string& remote,
      const std::vector<asio::ip::udp::endpoint>& endpoints);

  /// Datagrams read by one `recvmmsg` call, handed out one per `receive`.
  struct Batch;

  asio::ip::udp::socket socket_;
  LinkInfo info_;
  std::unique_ptr<Batch> batch_;
};

/// Bytes of kernel receive buffer the device socket asks for, so a burst of
/// stream values outlasts a moment in which the receiver does not run. The
/// kernel may grant less (net.core.rmem_max).
inline constexpr int kUdpReceiveBufferBytes = 4 << 20;

/// Most datagrams one batch receive takes from the socket.
inline constexpr std::size_t kUdpReceiveBatch = 32;

}  // namespace kivo::client
