#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace kivo::client {

/// The host clocks the session reads: heartbeat timestamps and the four
/// times of a time sync. Tests substitute their own to step the wall clock
/// without touching the host's.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Wall-clock time in microseconds since the Unix epoch; 0 before it.
  virtual std::uint64_t wall_us() const = 0;
  /// A monotonic instant.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

/// The host's system and steady clocks.
std::shared_ptr<const Clock> system_clock();

}  // namespace kivo::client
