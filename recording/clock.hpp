#pragma once

#include <chrono>
#include <cstdint>

namespace kivo::recording {

/// Time source of the encoder task and its trackers; tests use a manual one.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Wall clock in ns since the Unix epoch; 0 when the clock reads earlier.
  virtual std::uint64_t wall_ns() const = 0;
  /// Monotonic instant.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  /// `wall_ns` is known to read before the epoch (stale flushes are then off).
  virtual bool wall_before_epoch() const { return false; }
};

/// The host's clocks.
class SystemClock final : public Clock {
 public:
  std::uint64_t wall_ns() const override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  bool wall_before_epoch() const override {
    return std::chrono::system_clock::now().time_since_epoch().count() < 0;
  }
  /// Process-wide instance.
  static const SystemClock& instance() {
    static const SystemClock clock;
    return clock;
  }
};

/// Saturating difference of unsigned times.
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace kivo::recording
