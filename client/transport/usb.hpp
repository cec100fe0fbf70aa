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

#include "client/transport/transport.hpp"

namespace kivo::client {

/// Cuts whole frames out of a serial byte stream. Bounded: never holds more
/// than `kLimit` bytes.
class FrameCutter {
 public:
  static constexpr std::size_t kLimit = 65536;

  FrameCutter() { buf_.reserve(32768); }

  /// Appends received bytes, dropping the oldest ones beyond the limit.
  void push(std::span<const std::uint8_t> bytes);
  /// The next whole frame at the front, if any. A cut whose CRC fails is
  /// dropped one byte at a time, so frames inside it are still found.
  std::optional<std::vector<std::uint8_t>> extract();
  std::size_t buffered() const { return buf_.size(); }

 private:
  std::vector<std::uint8_t> buf_;
};

/// Opens a serial port for this process's use alone, non-blocking, raw 8N1
/// at 115200 baud: a `flock` (root ignores TIOCEXCL) and TIOCEXCL. The
/// descriptor, or the system error (a port held elsewhere fails).
[[nodiscard]] std::expected<int, std::error_code> open_serial_exclusive(const std::string& path);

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
