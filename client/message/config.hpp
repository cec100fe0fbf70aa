#pragma once

#include <cstdint>

namespace kivo::client {

/// Wait before the first and each further retransmission of a tracked
/// request.
struct RetryPolicy {
  enum class Kind : std::uint8_t { Fixed = 0, Exponential = 1 };

  Kind kind = Kind::Fixed;
  /// `Fixed`: every wait, milliseconds.
  std::uint64_t timeout_ms = 1000;
  /// `Exponential`: first wait and cap, milliseconds.
  std::uint64_t base_ms = 0;
  std::uint64_t max_ms = 0;

  static RetryPolicy fixed(std::uint64_t timeout_ms) {
    return RetryPolicy{Kind::Fixed, timeout_ms, 0, 0};
  }
  static RetryPolicy exponential(std::uint64_t base_ms, std::uint64_t max_ms) {
    return RetryPolicy{Kind::Exponential, 0, base_ms, max_ms};
  }

  /// Milliseconds after transmission `n` (0 = first, k = k-th retransmission)
  /// until the next retransmission or the timeout: `Fixed` gives
  /// `timeout_ms`; `Exponential` gives base_ms * 2^min(n, 10) capped at
  /// `max_ms`, and `max_ms` when the product overflows.
  std::uint64_t timeout_for(std::uint32_t n) const;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

/// Configuration of one connection. Defaults are the values the device
/// client uses for serial and UDP links.
struct MessageConfig {
  RetryPolicy retry_policy = RetryPolicy::fixed(1000);
  /// Retransmissions per tracked request before it times out.
  std::uint32_t max_retries = 3;
  /// How long `MessageManager::request` waits for the reply, milliseconds.
  std::uint64_t request_timeout_ms = 3500;
  /// Capacity of the command channel into the actor; at least 1.
  std::uint64_t channel_capacity = 32;
  /// Period of the actor's retry scan, milliseconds; above 0.
  std::uint64_t retry_check_interval_ms = 50;
  /// Whether the actor tracks and retransmits requests at all.
  bool retry_enabled = true;

  friend bool operator==(const MessageConfig&, const MessageConfig&) = default;
};

}  // namespace kivo::client
