#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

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

}  // namespace kivo::client
