#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::client {

/// Settings of one device-link connect. The defaults apply when a caller
/// passes no options at all.
struct ConnectOptions {
  /// Period of the automatic time sync; absent disables it. Default 30 s;
  /// shorter than 100 ms counts as 100 ms.
  std::optional<std::chrono::milliseconds> auto_time_sync_interval = std::chrono::seconds(30);
  /// Per-request time-out of the link's message manager, milliseconds.
  std::uint64_t timeout_ms = 3500;
  /// Kept with the device; not used by the session itself.
  std::uint32_t retry_count = 3;
  /// Heartbeat period proposed to the device in HELLO, milliseconds. The
  /// heartbeat runs at the period the device answers with (this one when
  /// it answers 0).
  std::uint16_t heartbeat_interval_ms = 1000;
  /// Missed heartbeats after which the session is given up; also proposed
  /// to the device in HELLO.
  std::uint8_t session_timeout_count = 3;

  friend bool operator==(const ConnectOptions&, const ConnectOptions&) = default;
};

/// Shortest period of the automatic time sync.
inline constexpr std::chrono::milliseconds kMinAutoTimeSyncInterval{100};

/// Why a device went away; handed to the disconnect callback.
enum class DisconnectReason : std::uint8_t {
  UserInitiated = 0,
  HeartbeatTimeout = 1,
  TransportError = 2,
  SessionInvalid = 3,
};

/// "user initiated", "heartbeat timeout", "transport error", "session invalid".
std::string_view display_text(DisconnectReason reason);

}  // namespace kivo::client
