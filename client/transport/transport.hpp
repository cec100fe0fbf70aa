#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "base/awaitable.hpp"
#include "client/error.hpp"

namespace kivo::client {

/// How a device is reached; a link itself is only ever `Usb` or `Udp`.
enum class TransportType : std::uint8_t { Usb = 0, Udp = 1, Zenoh = 2, CppNative = 3 };

/// Description of a link, fixed at open time.
struct LinkInfo {
  /// Serial port path, or the remote UDP address and port as text.
  std::string address;
  /// USB serial number the system lists for a serial port; absent for UDP.
  std::optional<std::string> serial_number;
  /// Reserved; always absent.
  std::optional<std::string> extra;
  TransportType transport_type = TransportType::Usb;
  std::uint8_t flags = 0;
};

/// One device link moving whole frames. Used by one task at a time, its
/// owner; the owner may cancel a pending `receive` (asio per-operation
/// cancellation) and an implementation must then lose no received bytes.
/// `try_send` is the exception: its owner's callers use it from their own
/// threads, one at a time and never while `send` runs.
class Transport {
 public:
  virtual ~Transport() = default;

  /// Sends the bytes of one whole frame; `frame` stays valid until done.
  virtual base::Awaitable<std::expected<void, TransportError>> send(
      std::span<const std::uint8_t> frame) = 0;
  /// Sends one whole frame at once from the calling thread when the link
  /// takes it without waiting: true when sent, false when nothing was
  /// written (the link is full, or this transport sends only through
  /// `send`). Never writes part of a frame. Safe beside a pending `receive`
  /// on another thread.
  virtual std::expected<bool, TransportError> try_send(std::span<const std::uint8_t> frame) {
    (void)frame;
    return false;
  }
  /// Writes one frame into `buffer` (1500 bytes) and returns its length; 0
  /// means nothing arrived this time and is not an error.
  virtual base::Awaitable<std::expected<std::size_t, TransportError>> receive(
      std::span<std::uint8_t> buffer) = 0;
  /// Whether `receive` holds a further frame it returns without waiting
  /// (the rest of what one read brought).
  virtual bool holds_frame() const { return false; }
  virtual const LinkInfo& link_info() const = 0;
  /// Completes at once for the built-in transports; the link itself is
  /// released when the transport is destroyed.
  virtual base::Awaitable<std::expected<void, TransportError>> close() = 0;
};

}  // namespace kivo::client
