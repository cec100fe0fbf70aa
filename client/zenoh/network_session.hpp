#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/awaitable.hpp"
#include "base/channel/async_mutex.hpp"
#include "client/error.hpp"
#include "client/session_mode.hpp"

namespace kz {
class Config;
class Session;
}  // namespace kz

namespace kivo::client {

/// A session of the pub-sub stack, shared by reference.
using SessionHandle = std::shared_ptr<kz::Session>;

namespace session {

/// Longest wait for a session to open.
inline constexpr std::chrono::seconds kOpenLimit{3};
/// Longest wait of the attach probe for the device's alive token.
inline constexpr std::chrono::milliseconds kProbeLimit{1500};

/// What `open_device_session` is asked for.
struct DeviceSessionRequest {
  std::optional<std::string_view> client_endpoint;
  std::string_view listen_endpoint;
  /// Use `listen_endpoint` in router mode.
  bool listen = false;
  std::span<const std::string> router_endpoints;
  /// The device segment of its alive key.
  std::string_view device_key;
  SessionMode mode = SessionMode::Auto;
  /// Longest waits of the attach probe (`Auto`): for its scouted session to
  /// open, and for the device's alive token to answer. Tests lengthen them so
  /// that a loaded machine cannot decide the probe.
  std::chrono::milliseconds probe_open_limit = kOpenLimit;
  std::chrono::milliseconds probe_answer_limit = kProbeLimit;
};

/// An opened device session and its role: attached as a client (true) or a
/// router of its own (false).
struct DeviceSession {
  SessionHandle session;
  bool client_attach = false;
};

/// Opens a session, waiting at most `kOpenLimit`. A refusal reads "Failed to
/// open Zenoh session: {}" under the kind of its cause (`InvalidConfig`,
/// `Transport` Io for a socket, `OperationTimeout`, else `Protocol`); an
/// abandoned open is `OperationTimeout` with the time-out text. Both worded
/// as protocol errors.
base::Awaitable<Result<SessionHandle>> open_with_timeout(kz::Config config);

/// Opens the session of one device by `request.mode` (see `SessionMode`).
/// Failures of the attach probe are not reported; the fallback decides.
base::Awaitable<Result<DeviceSession>> open_device_session(DeviceSessionRequest request);

/// A process-wide session opened on first use with the base configuration:
/// one initialiser at a time, the others wait for it; a failure leaves the
/// cell empty for the next caller to try again. Once filled it is never
/// emptied. Thread-safe.
class SessionCell {
 public:
  base::Awaitable<Result<SessionHandle>> get_or_open();
  /// The session held now; null while empty.
  SessionHandle current() const;

 private:
  base::AsyncMutex init_;
  mutable std::mutex mutex_;
  SessionHandle session_;
};

}  // namespace session

/// The shared session of the process.
class ZenohSession {
 public:
  /// The process's cell; its session stays open until the process ends.
  static session::SessionCell& cell();
  static base::Awaitable<Result<SessionHandle>> get_or_open();
};

}  // namespace kivo::client
