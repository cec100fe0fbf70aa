/*
 * Carries a device's reads, writes, streams and clock sync over a zenoh session, and turns proxy
 * failures into client errors. The first subscribe of a path declares a network subscriber and
 * spawns a forwarder task that owns it and copies its samples into a broadcast channel; later
 * subscribes of that path join the channel. Subscribes, forwarders and closing meet in one table
 * under one mutex, where a serial ties each entry to its forwarder. Closing clears the open flag
 * before it empties the table, and subscribing checks the flag again under the mutex, so no entry
 * slips in after the close.
 */
#include "client/zenoh/backend.hpp"

#include <map>
#include <mutex>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "client/presence/keys.hpp"
#include "client/presence/zenoh_lease.hpp"
#include "client/stream/run_on.hpp"
#include "client/zenoh/proxy.hpp"
#include "zenoh/session.hpp"

namespace kivo::client {
namespace detail {

/// The subscriptions of one backend, by path as the caller wrote it.
struct StreamTable {
  struct Entry {
    // The forwarder holds a sender of its own for the same channel; this one lets later subscribes
    // take receivers.
    base::broadcast::Sender<base::Bytes> sender;
    // `settle` erases the entry from inside this very task, so dropping the handle must not wait
    // for the task to end.
    base::TaskHandle forwarder;
    /// Tells a forwarder its own entry from a later one of the same path.
    std::uint64_t serial = 0;
  };

  // Copies the hook pointer under the mutex and calls it after release, so a hook may block or use
  // the backend. Callers must not hold `mutex`: it is not recursive and would deadlock here.
  void point(StreamSyncPoint at, std::string_view path) const {
    if (!hooked.load(std::memory_order_acquire)) return;
    std::shared_ptr<const StreamSyncHook> h;
    {
      std::lock_guard lock(mutex);
      h = hook;
    }
    if (h && *h) (*h)(at, path);
  }

  mutable std::mutex mutex;
  // The transparent comparator lets a `string_view` path be looked up without building a string.
  std::map<std::string, Entry, std::less<>> entries;
  // Guarded by `mutex`. Starts at 1, so the 0 of a default entry matches no forwarder.
  std::uint64_t next_serial = 1;
  std::shared_ptr<const StreamSyncHook> hook;
  /// Spares every sample a lock while no hook is set.
  std::atomic<bool> hooked{false};
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "kivo_client::backend";

template <class T>
asio::awaitable<Result<T>> as_client(asio::awaitable<proxy::ProxyResult<T>> query) {
  auto r = co_await std::move(query);
  if (!r) co_return std::unexpected(ClientError::network(r.error()));
  // A void result has no value to move out, so success is built afresh.
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>{};
  } else {
    co_return std::move(*r);
  }
}

// Like `as_client`, but for a SET: the reply's bytes are dropped and just success or failure is
// passed on.
asio::awaitable<Result<void>> discard_reply(
    asio::awaitable<proxy::ProxyResult<std::vector<std::uint8_t>>> query) {
  auto r = co_await std::move(query);
  if (!r) co_return std::unexpected(ClientError::network(r.error()));
  co_return Result<void>{};
}

/// Removes the path's entry if it is the one of `serial` (and, unless
/// `always`, only while nobody receives from it). True when the forwarder
/// should end.
bool settle(detail::StreamTable& table, const std::string& path, std::uint64_t serial,
            bool always) {
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(path);
  // When two first subscribes race, say serial 4 registers and serial 5 loses. Should the loser's
  // forwarder get here, it finds 4 instead of 5 and ends without erasing the winner's entry.
  if (it == table.entries.end() || it->second.serial != serial) return true;
  // The count is read under the mutex that `subscribe_path` holds while it takes a receiver from
  // an entry. A joiner is therefore either counted here or finds the entry gone and declares anew.
  if (!always && it->second.sender.receiver_count() != 0) return false;
  table.entries.erase(it);
  return true;
}

/// Hands one sample to the path's receivers; false when the forwarder
/// should end.
bool hand_on(detail::StreamTable& table, const base::broadcast::Sender<base::Bytes>& sender,
             const kz::Sample& sample, const std::string& path, std::uint64_t serial,
             bool& first) {
  table.point(StreamSyncPoint::ForwarderReceived, path);
  if (first) {
    first = false;
    KIVO_DEBUG(kTarget, "ZenohBackend: first sample received for '{}' ({} bytes)", path,
               sample.payload.size());
  }
  // One contiguous copy, shared by every receiver; it keeps no larger
  // network buffer alive.
  if (sender.send(base::Bytes::copy_from(sample.payload.span()))) return true;
  table.point(StreamSyncPoint::ForwarderSendFailed, path);
  // A subscribe may have taken a receiver since the send failed: then go
  // on. An entry that is not this forwarder's is never touched.
  return !settle(table, path, serial, /*always=*/false);
}

/// Hands the path's samples to its receivers. Owns the subscriber, which
/// is undeclared when the task ends.
asio::awaitable<void> forward(std::shared_ptr<detail::StreamTable> table, kz::Subscriber subscriber,
                              base::broadcast::Sender<base::Bytes> sender, std::string path,
                              std::uint64_t serial) {
  // Kept across samples and passed by reference, so the first-sample line is logged once per
  // forwarder.
  bool first = true;
  for (;;) {
    auto sample = co_await subscriber.receiver().recv();
    // The subscriber has ended. The entry goes even if receivers remain, or a later subscribe
    // would join a channel that nothing feeds.
    if (!sample) {
      (void)settle(*table, path, serial, /*always=*/true);
      co_return;
    }
    if (!hand_on(*table, sender, *sample, path, serial, first)) co_return;
    // What queued meanwhile goes without a suspension per sample.
    while (auto more = subscriber.receiver().try_recv()) {
      if (!hand_on(*table, sender, *more, path, serial, first)) co_return;
    }
  }
}

asio::awaitable<void> drain_cancels(stream::CancelReceiver cancels) {
  // A network stream ends only by its forwarder; a cancel changes nothing,
  // but the queue must not fill up.
  while (auto id = co_await cancels.recv()) {
    KIVO_TRACE(kTarget, "ZenohBackend: stream {} released", *id);
  }
}

}  // namespace

std::shared_ptr<base::Runtime> share_runtime(std::unique_ptr<base::Runtime> runtime) {
  // The choice is made when the last holder lets go, on whichever thread that is. Should the
  // shared pointer's own allocation throw, this deleter still runs, so the released runtime does
  // not leak.
  return std::shared_ptr<base::Runtime>(runtime.release(), [](base::Runtime* rt) {
    if (base::Runtime::current() != nullptr) {
      base::destroy_elsewhere(std::unique_ptr<base::Runtime>(rt));
      return;
    }
    delete rt;
  });
}

// Creates the channel as an argument so that its two ends can be split: the sender becomes a
// member, the receiver goes to the drain task.
ZenohBackend::ZenohBackend(Parts parts)
    : ZenohBackend(std::move(parts), base::mpsc::channel<std::uint16_t>(kNetworkCancelCapacity)) {}

// Members are initialised in the order the class declares them, not the order written here; `put_`
// reads `session_`, which must stay declared before it.
ZenohBackend::ZenohBackend(Parts parts,
                           std::pair<stream::CancelSender, stream::CancelReceiver> cancels)
    : runtime_(std::move(parts.runtime)),
      device_key_(std::move(parts.device_key)),
      session_(std::move(parts.session)),
      put_(std::make_shared<proxy::SessionPut>(session_)),
      clock_(std::move(parts.clock)),
      streams_(std::make_shared<detail::StreamTable>()),
      cancel_tx_(std::move(cancels.first)) {
  cancel_drain_ = runtime_->spawn(drain_cancels(std::move(cancels.second)));
  if (parts.auto_time_sync) {
    time_sync_task_ = runtime_->spawn(proxy::auto_time_sync(device_key_, session_, clock_));
  }
}

// Entries are swapped out first, so forwarders are aborted and their handles destroyed without the
// mutex that `settle` takes. A forwarder still unwinding keeps the table alive through its own
// shared pointer.
ZenohBackend::~ZenohBackend() {
  time_sync_task_.abort();
  cancel_drain_.abort();
  std::map<std::string, detail::StreamTable::Entry, std::less<>> entries;
  {
    std::lock_guard lock(streams_->mutex);
    entries.swap(streams_->entries);
  }
  for (auto& [path, entry] : entries) entry.forwarder.abort();
}

template <class T>
Result<T> ZenohBackend::run_blocking(asio::awaitable<Result<T>> task) const {
  return stream::run_on(*runtime_, std::move(task), ClientError::disconnected());
}

Result<std::vector<std::uint8_t>> ZenohBackend::get(const ResourceRef& resource) {
  return get_blocking(resource.path);
}

Result<void> ZenohBackend::set(const ResourceRef& resource, std::span<const std::uint8_t> value) {
  return set_blocking(resource.path, value);
}

Result<std::vector<std::uint8_t>> ZenohBackend::get_blocking(std::string_view path) {
  if (!open_.load()) return std::unexpected(ClientError::disconnected());
  // A thread outside any runtime may simply block in the proxy call. On a runtime's thread the
  // request goes through `run_blocking` as a coroutine instead.
  if (base::Runtime::current() == nullptr) {
    auto r = proxy::get_raw_blocking(session_, device_key_, path);
    if (!r) return std::unexpected(ClientError::network(r.error()));
    return std::move(*r);
  }
  return run_blocking(as_client(proxy::get_raw(session_, device_key_, std::string(path))));
}

Result<void> ZenohBackend::set_blocking(std::string_view path,
                                        std::span<const std::uint8_t> value) {
  if (!open_.load()) return std::unexpected(ClientError::disconnected());
  if (base::Runtime::current() == nullptr) {
    auto r = proxy::set_raw_blocking(session_, device_key_, path, base::Bytes::copy_from(value));
    if (!r) return std::unexpected(ClientError::network(r.error()));
    return {};
  }
  return run_blocking(discard_reply(
      proxy::set_raw(session_, device_key_, std::string(path), base::Bytes::copy_from(value))));
}

// The mutex is not held while declaring and spawning, so two first subscribes of one path may both
// get that far; the second lookup below decides which subscription stays.
Result<std::pair<std::uint16_t, stream::StreamReceiver>> ZenohBackend::subscribe_path(
    std::string_view path) {
  if (!open_.load()) return std::unexpected(ClientError::disconnected());
  auto& table = *streams_;
  {
    std::lock_guard lock(table.mutex);
    if (auto it = table.entries.find(path); it != table.entries.end()) {
      // The receiver is taken under the mutex, so `settle` cannot erase the entry between lookup
      // and join. Ids are 16 bits wide and wrap: 65535 is followed by 0.
      return std::pair{next_stream_id_.fetch_add(1), it->second.sender.subscribe()};
    }
  }
  const std::string key = zenoh_key::resource_key(device_key_, path);
  KIVO_DEBUG(kTarget, "ZenohBackend: subscribing to '{}' (zenoh key: {})", path, key);
  auto subscriber = session_->declare_subscriber(key);
  if (!subscriber) {
    return std::unexpected(
        ClientError::network(ZenohProxyError::subscribe_failed(subscriber.error().message())));
  }
  // The receiver exists before the forwarder starts, so a sample arriving before the entry is
  // registered is queued for it and the send does not fail for want of a receiver.
  auto [sender, receiver] = base::broadcast::channel<base::Bytes>(kNetworkStreamCapacity);
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(table.mutex);
    // Reserved before the spawn because the forwarder carries it from its first sample. The lock
    // ends here since `point` below takes the same mutex.
    serial = table.next_serial++;
  }
  base::TaskHandle task = runtime_->spawn(
      forward(streams_, std::move(*subscriber), sender, std::string(path), serial));
  const std::uint16_t id = next_stream_id_.fetch_add(1);
  table.point(StreamSyncPoint::SubscribeDeclared, path);

  std::lock_guard lock(table.mutex);
  if (auto it = table.entries.find(path); it != table.entries.end()) {
    // Another subscribe of the path got there first: its subscription serves.
    task.abort();
    return std::pair{id, it->second.sender.subscribe()};
  }
  // `disconnect` clears the flag before it takes this mutex. Either the closed flag is seen here,
  // or the entry is in the table when `disconnect` empties it.
  if (!open_.load()) {
    task.abort();
    return std::unexpected(ClientError::disconnected());
  }
  table.entries.emplace(std::string(path),
                        detail::StreamTable::Entry{std::move(sender), std::move(task), serial});
  return std::pair{id, std::move(receiver)};
}

Result<stream::DeviceStream> ZenohBackend::subscribe(const ResourceRef& resource) {
  auto [id, receiver] = KIVO_TRY(subscribe_path(resource.path));
  return stream::DeviceStream(std::move(receiver), cancel_tx_, id);
}

Result<stream::PublishRoute> ZenohBackend::open_publish(const ResourceRef& resource) {
  return KIVO_TRY(open_raw_publisher(resource.path));
}

Result<stream::RawPublisher> ZenohBackend::open_raw_publisher(std::string_view path) {
  return stream::RawPublisher(stream::NetworkRoute{runtime_, device_key_, put_, std::string(path)});
}

Result<void> ZenohBackend::disconnect() {
  // The exchange lets one caller do the closing; a repeated or concurrent call returns at once.
  if (!open_.exchange(false)) return {};
  time_sync_task_.abort();
  {
    std::lock_guard lock(streams_->mutex);
    for (auto& [path, entry] : streams_->entries) entry.forwarder.abort();
    streams_->entries.clear();
  }
  auto shared = ZenohSession::cell().current();
  // The same zid means this backend uses the process's shared session, which others may still
  // need, so it is left open.
  if (shared && shared->zid() == session_->zid()) return {};
  const std::uint64_t lease = zenoh_lease_ms();
  // The lambda captures nothing and takes its values as parameters, which live in the coroutine's
  // frame. A false result means the lease ran out first; either way the outcome is just logged.
  auto closed = run_blocking([](SessionHandle session,
                                std::uint64_t ms) -> asio::awaitable<Result<bool>> {
    co_return co_await base::with_timeout(session->close(), std::chrono::milliseconds(ms));
  }(session_, lease));
  if (!closed) {
    KIVO_DEBUG(kTarget, "zenoh owned session close: {}", closed.error().message());
  } else if (!*closed) {
    KIVO_DEBUG(kTarget, "zenoh owned session close timed out after {}ms (lease)", lease);
  }
  return {};
}

asio::awaitable<Result<TimeSyncResult>> ZenohBackend::sync_time() {
  return proxy::time_sync(device_key_, session_, clock_);
}

Result<TimeSyncResult> ZenohBackend::sync_time_blocking() {
  if (!open_.load()) return std::unexpected(ClientError::disconnected());
  return run_blocking(proxy::time_sync(device_key_, session_, clock_));
}

bool ZenohBackend::has_subscription(std::string_view path) const {
  std::lock_guard lock(streams_->mutex);
  return streams_->entries.find(path) != streams_->entries.end();
}

void ZenohBackend::set_stream_sync_hook(StreamSyncHook hook) {
  auto h = std::make_shared<const StreamSyncHook>(std::move(hook));
  std::lock_guard lock(streams_->mutex);
  streams_->hook = std::move(h);
  // Set after the pointer is stored; the release pairs with the acquire in `point`. An empty
  // function silences the calls, but the flag stays set and each point then takes the lock.
  streams_->hooked.store(true, std::memory_order_release);
}

}  // namespace kivo::client
