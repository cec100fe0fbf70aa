#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/awaitable.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/mpsc.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "client/backend.hpp"
#include "client/zenoh/network_session.hpp"
#include "client/zenoh/time_sync.hpp"

namespace kivo::client {

namespace detail {
struct StreamTable;
}  // namespace detail

/// Capacity of a network path's stream channel.
inline constexpr std::size_t kNetworkStreamCapacity = 4096;
/// Capacity of the backend's stream-cancel queue.
inline constexpr std::size_t kNetworkCancelCapacity = 64;

/// Points in the stream machinery where a test may hold a thread to force
/// an interleaving; the hook runs on the thread that reached the point.
enum class StreamSyncPoint : std::uint8_t {
  /// A subscribe declared its subscriber and is about to register it.
  SubscribeDeclared,
  /// A forwarder received a sample and is about to hand it on.
  ForwarderReceived,
  /// A forwarder found no receiver and is about to clean up.
  ForwarderSendFailed,
};
using StreamSyncHook = std::function<void(StreamSyncPoint, std::string_view path)>;

/// The runtime a network device's work runs on, shared with its raw
/// publishers. Dropped on a runtime's thread it is shut down from a thread
/// of its own, as a runtime cannot join itself and no task should wait.
std::shared_ptr<base::Runtime> share_runtime(std::unique_ptr<base::Runtime> runtime);

/// A device reached over the pub-sub network: its session, the runtime its
/// network work runs on, its subscriptions, its clock state and the open
/// flag. Thread-safe. Blocking operations run on the backend's runtime: in
/// place on the calling thread when it has no runtime or is one of the
/// backend's own workers, else as a task of the backend's runtime that the
/// caller waits for. After `disconnect` they refuse with `Disconnected`.
class ZenohBackend final : public DeviceBackend {
 public:
  struct Parts {
    std::shared_ptr<base::Runtime> runtime;
    std::string device_key;
    SessionHandle session;
    std::shared_ptr<NetworkClock> clock;
    /// Whether this process runs the device's automatic time sync.
    bool auto_time_sync = false;
  };

  /// Takes over the runtime and session; starts the automatic time sync
  /// (when asked) and the stream-cancel drain on the runtime.
  explicit ZenohBackend(Parts parts);
  /// Stops the backend's tasks; the runtime goes with its last holder.
  ~ZenohBackend() override;
  ZenohBackend(const ZenohBackend&) = delete;
  ZenohBackend& operator=(const ZenohBackend&) = delete;

  BackendKind kind() const override { return BackendKind::Zenoh; }
  /// Proxy GET of the path as passed.
  [[nodiscard]] Result<std::vector<std::uint8_t>> get(const ResourceRef& resource) override;
  /// Proxy SET; only the kind of the first reply counts.
  [[nodiscard]] Result<void> set(const ResourceRef& resource,
                                 std::span<const std::uint8_t> value) override;
  [[nodiscard]] Result<stream::DeviceStream> subscribe(const ResourceRef& resource) override;
  /// A raw publisher of the path; nothing is sent before its first value.
  [[nodiscard]] Result<stream::PublishRoute> open_publish(const ResourceRef& resource) override;
  [[nodiscard]] Result<stream::RawPublisher> open_raw_publisher(std::string_view path) override;
  /// Closes: refuses later calls, stops the time sync and every forwarder
  /// (their receivers see the end) and closes a session of its own within
  /// `zenoh_lease_ms`. The shared session stays open. Never fails.
  [[nodiscard]] Result<void> disconnect() override;
  /// The open flag.
  bool is_connected() const override { return open_.load(); }
  base::Runtime* runtime() const override { return runtime_.get(); }

  /// `get` and `set` by path.
  [[nodiscard]] Result<std::vector<std::uint8_t>> get_blocking(std::string_view path);
  [[nodiscard]] Result<void> set_blocking(std::string_view path,
                                          std::span<const std::uint8_t> value);
  /// A stream id and a receiver of the path's samples: one network
  /// subscriber per path (as the caller wrote it), shared by every receiver.
  [[nodiscard]] Result<std::pair<std::uint16_t, stream::StreamReceiver>> subscribe_path(
      std::string_view path);
  /// One time-sync exchange, serialised with every other of this device.
  base::Awaitable<Result<TimeSyncResult>> sync_time();
  /// `sync_time` for a blocking caller; `Disconnected`, nothing sent, once
  /// closed. A runtime stopping meanwhile ends the wait with `Disconnected`.
  [[nodiscard]] Result<TimeSyncResult> sync_time_blocking() override;
  /// The offset the device last acknowledged, microseconds.
  std::int64_t clock_offset_us() const { return clock_->offset_us.load(); }

  /// A new handle of the runtime, for callers outside the backend.
  const std::shared_ptr<base::Runtime>& handle() const { return runtime_; }
  const std::string& device_key() const { return device_key_; }
  const SessionHandle& session() const { return session_; }

  /// Whether a network subscription of `path` (as written) exists now.
  bool has_subscription(std::string_view path) const;
  /// Test seam: called at each `StreamSyncPoint`.
  void set_stream_sync_hook(StreamSyncHook hook);

 private:
  ZenohBackend(Parts parts, std::pair<stream::CancelSender, stream::CancelReceiver> cancels);

  /// Runs `task` on the backend's runtime for a blocking caller (no open
  /// check). A task the stopping runtime drops gives `Disconnected`.
  template <class T>
  Result<T> run_blocking(base::Awaitable<Result<T>> task) const;

  std::shared_ptr<base::Runtime> runtime_;
  std::string device_key_;
  SessionHandle session_;
  std::shared_ptr<NetworkPut> put_;
  std::shared_ptr<NetworkClock> clock_;
  std::shared_ptr<detail::StreamTable> streams_;
  stream::CancelSender cancel_tx_;
  base::TaskHandle time_sync_task_;
  base::TaskHandle cancel_drain_;
  std::atomic<std::uint16_t> next_stream_id_{1};
  std::atomic<bool> open_{true};
};

}  // namespace kivo::client
