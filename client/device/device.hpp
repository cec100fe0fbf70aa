#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/awaitable.hpp"
#include "base/task.hpp"
#include "client/device/clock.hpp"
#include "client/device/info.hpp"
#include "client/device/options.hpp"
#include "client/device/runtime.hpp"
#include "client/device/time_sync.hpp"
#include "client/error.hpp"
#include "client/message/manager.hpp"
#include "client/stream/manager.hpp"
#include "client/transport/transport.hpp"
#include "core/frame/frame.hpp"
#include "core/frame/messages.hpp"

namespace kivo::client {

/// Phase of a device-link session.
enum class ConnectionState : std::uint8_t { Idle = 0, Discovered = 1, Connected = 2, Closing = 3 };

/// The fields of the last DISCOVER answer.
struct DiscoverRecord {
  std::uint16_t status = 0;
  /// The byte after the status.
  std::uint8_t version = 0;
  /// Device type, firmware version, port, serial number and IPv4 octets.
  core::frame::DiscoverResponse answer;

  friend bool operator==(const DiscoverRecord&, const DiscoverRecord&) = default;
};

/// Session state shared by a device and its background tasks.
struct LinkState {
  /// Wall-clock time of the accepted HELLO, ms since the epoch; 0 when not connected.
  std::uint64_t connected_at_ms = 0;
  /// Assigned by the device in its HELLO answer.
  std::uint32_t session_id = 0;
  std::optional<DiscoverRecord> discover_record;
  /// Heartbeat period, replaced by the HELLO answer.
  std::uint16_t heartbeat_interval_ms = 1000;
  ConnectionState state = ConnectionState::Idle;
  /// Misses after which the device drops the session, as its HELLO answer says.
  std::uint8_t session_timeout_count = 3;

  friend bool operator==(const LinkState&, const LinkState&) = default;
};

/// Where a device link goes.
struct TransportDescription {
  /// Serial port path or "host:port".
  std::string address;
  /// Local interface address the UDP socket is bound to.
  std::optional<std::string> local_address;
  TransportType transport_type = TransportType::Udp;
};

/// Wait between retransmissions of a request when the timeout leaves room.
inline constexpr std::uint64_t kRetryIntervalMs = 1000;

/// Message-manager settings of a serial or UDP link: fixed retries every
/// `kRetryIntervalMs`, or every `timeout_ms` / 4 when that interval would not
/// fit one resend before the timeout; 3 retransmissions, the options'
/// `timeout_ms`, capacity 32, a 50 ms scan.
MessageConfig message_config(const ConnectOptions& options);

/// Called by the heartbeat when it gives a session up. May run on a
/// runtime thread; must not block on the device.
using DisconnectCallback = std::function<void(DisconnectReason)>;

/// The connection handle of one device reached over the device link
/// (serial port or UDP): its message manager, session state, identity and
/// background work (stream manager, heartbeat, automatic time sync).
///
/// Const members may be called from any thread at once; the others are for
/// one caller at a time (the device manager guards them with its device
/// lock). Blocking members run their work through `run_blocking` and must
/// not be called from inside a coroutine.
class ClientDevice {
 public:
  /// Connects to a device at a UDP "host:port": chooses the runtime, opens
  /// the link, probes it (DISCOVER) and opens a session (HELLO).
  /// `local_address` binds the socket to one interface. `clock` defaults to
  /// the system clock.
  [[nodiscard]] static Result<std::unique_ptr<ClientDevice>> connect_udp(
      std::string address, std::optional<std::string> local_address, ConnectOptions options = {},
      std::shared_ptr<const Clock> clock = nullptr);

  /// The same on all interfaces.
  [[nodiscard]] static Result<std::unique_ptr<ClientDevice>> connect_udp(
      std::string address, ConnectOptions options, std::shared_ptr<const Clock> clock = nullptr) {
    return connect_udp(std::move(address), std::nullopt, options, std::move(clock));
  }
  /// The same on runtimes the caller chose (the device manager's shared ones).
  [[nodiscard]] static Result<std::unique_ptr<ClientDevice>> connect_udp(
      DeviceRuntime runtime, std::string address, std::optional<std::string> local_address,
      ConnectOptions options, std::shared_ptr<const Clock> clock = nullptr);

  /// Builds a device around a link its caller opened on `runtime`; no
  /// identity, no session, no tasks yet.
  static std::unique_ptr<ClientDevice> assemble(DeviceRuntime runtime, MessageManager messages,
                                                TransportDescription transport,
                                                ConnectOptions options,
                                                std::shared_ptr<const Clock> clock = nullptr);

  /// Stops the background tasks; an owned runtime is joined.
  ~ClientDevice();
  ClientDevice(const ClientDevice&) = delete;
  ClientDevice& operator=(const ClientDevice&) = delete;

  /// One DISCOVER exchange: fills `info()` and moves the link to `Discovered`.
  /// No answer in time: `ConnectionTimeout`.
  [[nodiscard]] Result<void> discover_probe();

  /// The HELLO handshake: opens the session, syncs the device clock once,
  /// starts the stream manager, the heartbeat and the automatic time sync.
  /// Does nothing on a connected link. When the first time sync fails the
  /// session is closed on the device again and its error returned.
  [[nodiscard]] Result<void> hello();

  /// Ends the session: stops the tasks, closes the streams, sends the close
  /// request when connected (its outcome ignored), resets the link to `Idle`
  /// and shuts the message manager down. Always succeeds. Waits one request
  /// time-out at most, whatever the number of streams: their cancels go out
  /// together, and the close request waits only what is left of that time;
  /// a session the heartbeat gave up is not waited for at all.
  [[nodiscard]] Result<void> close_session();

  /// Sends `request` and waits for its answer, which must have message type
  /// `expected`. Blocks the caller, which sends the request itself and is
  /// woken by the thread that reads the answer (no task per request); on a
  /// multi-thread runtime's worker a stand-in worker runs meanwhile. Waits
  /// `limit` when given instead of the request time-out.
  [[nodiscard]] Result<core::frame::Frame> request(
      core::frame::FrameBuilder request, std::uint8_t expected,
      std::optional<std::chrono::milliseconds> limit = std::nullopt) const;

  /// Reads a resource's value bytes (GET). Not connected: `Session`
  /// (`NotEstablished`), nothing sent.
  [[nodiscard]] Result<std::vector<std::uint8_t>> get_raw(std::uint16_t resource_id,
                                                          std::uint16_t node_id) const;
  /// Writes a resource's value bytes (SET), already encoded in the
  /// resource's payload format. Values over 1495 bytes are refused with
  /// `Protocol` "Payload serialize error" before anything is sent.
  [[nodiscard]] Result<void> set_raw(std::uint16_t resource_id, std::uint16_t node_id,
                                     std::span<const std::uint8_t> value) const;

  /// Connected, and the heartbeat has not given the session up.
  bool is_connected() const;
  /// The session id while connected.
  std::optional<std::uint32_t> session_id() const;
  /// A copy of the link state.
  LinkState link_state() const;
  /// Identity from the last DISCOVER answer.
  std::optional<ClientDeviceInfo> info() const;
  const ConnectOptions& options() const { return options_; }
  const TransportDescription& transport() const { return transport_; }

  /// One time sync, blocking. Session id 0: `Disconnected`, nothing sent.
  [[nodiscard]] Result<TimeSyncResult> sync_time() const;
  /// One time sync as a coroutine; never overlaps another of this device.
  base::Awaitable<Result<TimeSyncResult>> time_sync() const;
  /// The clock offset the device last accepted, microseconds.
  std::int64_t clock_offset_us() const;

  /// (Re)starts the heartbeat with the current session id and period.
  void start_heartbeat();
  void stop_heartbeat();
  void stop_auto_time_sync();
  /// Stores the callable the heartbeat calls when it gives the session up;
  /// restarts a running heartbeat so that it takes it.
  void set_disconnect_callback(DisconnectCallback callback);

  /// Heartbeat miss limit.
  std::uint32_t session_timeout_count() const;
  /// Sets the miss limit; the running heartbeat zeroes its misses and uses
  /// it from its next check.
  void set_session_timeout_count(std::uint32_t count) const;

  /// The session's stream manager; absent before the first HELLO.
  std::optional<stream::StreamManager> stream_handle() const;
  /// The session's stream-cancel queue; absent before the first HELLO.
  std::optional<stream::CancelSender> cancel_sender() const;
  /// Opens a host-to-device stream for a resource; its stream id. Blocks.
  [[nodiscard]] Result<std::uint16_t> open_publish_stream(std::uint16_t resource_id,
                                                          std::uint16_t node_id,
                                                          std::string_view path) const;
  /// Subscribes to a resource's stream; its id and a receiver of its
  /// values. Blocks.
  [[nodiscard]] Result<std::pair<std::uint16_t, stream::StreamReceiver>> subscribe_stream(
      std::string_view path, std::uint16_t resource_id, std::uint16_t node_id) const;

  /// Runs one operation of this device to completion for a blocking caller.
  template <class T>
  Result<T> run_blocking(base::Awaitable<Result<T>> task) const {
    return runtime_.run_blocking(std::move(task));
  }
  const DeviceRuntime& runtime() const { return runtime_; }
  /// The link's message manager.
  const MessageManager& messages() const { return messages_; }

  struct Shared;

 private:
  ClientDevice(DeviceRuntime runtime, MessageManager messages, TransportDescription transport,
               ConnectOptions options, std::shared_ptr<const Clock> clock);

  Result<void> require_connected() const;
  void close_on_device_best_effort(std::uint32_t session_id) const;

  DeviceRuntime runtime_;
  MessageManager messages_;
  TransportDescription transport_;
  ConnectOptions options_;
  std::shared_ptr<Shared> shared_;

  /// Guards the members below.
  mutable std::mutex mutex_;
  std::optional<ClientDeviceInfo> info_;
  std::optional<stream::StreamManager> streams_;
  base::TaskHandle stream_task_;
  base::TaskHandle heartbeat_task_;
  base::TaskHandle time_sync_task_;
  std::shared_ptr<const DisconnectCallback> on_disconnect_;
};

}  // namespace kivo::client
