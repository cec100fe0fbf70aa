#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <array>

#include "client/transport/serial.hpp"
#include "client/transport/transport.hpp"

namespace kivo::client {

/// A serial port to one device, opened for exclusive use.
class UsbTransport final : public Transport {
 public:
  static constexpr std::uint32_t kBaud = 115200;
  static constexpr std::size_t kReadSize = 1500;

  [[nodiscard]] static std::expected<std::unique_ptr<UsbTransport>, TransportError> connect(
      asio::any_io_executor executor, const std::string& path);

  asio::awaitable<std::expected<void, TransportError>> send(
      std::span<const std::uint8_t> frame) override;
  /// Completes with 0 when no whole frame came within 100 ms. Bytes read
  /// stay in the transport, so a cancelled receive loses none.
  asio::awaitable<std::expected<std::size_t, TransportError>> receive(
      std::span<std::uint8_t> buffer) override;
  const LinkInfo& link_info() const override { return info_; }
  asio::awaitable<std::expected<void, TransportError>> close() override;

 private:
  UsbTransport(asio::posix::stream_descriptor port, LinkInfo info)
      : port_(std::move(port)), info_(std::move(info)) {}

  asio::posix::stream_descriptor port_;
  LinkInfo info_;
  FrameCutter cutter_;
  std::array<std::uint8_t, kReadSize> read_buf_{};
};

}  // namespace kivo::client
