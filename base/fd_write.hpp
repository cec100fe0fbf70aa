#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

/// Writing a whole buffer to a file descriptor.
namespace kivo::base {

/// Writes all of `bytes` to `fd`, again after an interrupted or a short
/// write. The error is the failing write's errno, or 0 for a write that took
/// nothing (which would otherwise repeat for ever).
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);

[[nodiscard]] inline std::expected<void, int> write_all(int fd,
                                                        std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kivo::base
