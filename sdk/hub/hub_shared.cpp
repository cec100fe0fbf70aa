// The hub's shared real streams: one device stream per (device, topic),
// fanned out to every subscriber through one broadcast channel.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/log.hpp"
#include "client/manager/device_manager.hpp"
#include "sdk/error/client_errors.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/hub_entries.hpp"

namespace kivo::sdk::hub {

using detail::Counter;
using detail::drop_reference;
using detail::kTarget;
using detail::made_on;
using detail::make_hub_runtime;
using detail::new_counter;
using detail::next_id;
using detail::post_end;

namespace {

// A device stream's values into its shared channel, on the thread that
// receives them from the device.
class StreamTap final : public base::broadcast::Tap<base::Bytes> {
 public:
  StreamTap(std::weak_ptr<SubscriptionHub> hub, SubscriptionHub::Key key, std::uint64_t id,
            HubSender output)
      : hub_(std::move(hub)), key_(std::move(key)), id_(id), output_(std::move(output)) {}
  void on_item(const base::Bytes& item) override {
    // A failed send drops the value and leaves the tap in place: what removes an entry is its last
    // release, a newer connection's subscribe or the end of the stream.
    if (auto sent = output_.send(HubFrame(item)); !sent) {
      KIVO_TRACE(kTarget, "Subscription '{}': send failed (no receivers): {}", key_.second,
                 sent.error().message());
    }
  }
  void on_closed() noexcept override {
    KIVO_DEBUG(kTarget, "Subscription ended for topic: {}", key_.second);
    // Goes through `post_end` and is not called directly: `subscribe` attaches this tap while it
    // holds `shared_mutex_`, and `shared_stream_ended` takes the same mutex. The weak pointer
    // keeps a tap from prolonging the hub's life.
    post_end(hub_, &SubscriptionHub::shared_stream_ended, key_, id_);
  }

 private:
  std::weak_ptr<SubscriptionHub> hub_;
  SubscriptionHub::Key key_;
  std::uint64_t id_;
  HubSender output_;
};

}  // namespace

// Looks for an entry under the shared lock first, then opens a device stream with no lock held,
// and looks again under the exclusive lock before it inserts. Two callers may therefore both open
// a stream for one key; the second to get the exclusive lock joins the first one's entry.
SdkResult<HubSubscription> SubscriptionHub::subscribe(std::string_view device_name,
                                                      std::string_view topic,
                                                      client::DeviceEntry& client) {
  Key key{std::string(device_name), std::string(topic)};
  {
    std::shared_lock lock(shared_mutex_);
    if (auto it = shared_.find(key);
        it != shared_.end() && made_on(it->second->connection, &client)) {
      const auto& e = *it->second;
      // The shared lock is enough for the count, since `release_shared` needs the exclusive one:
      // an entry found here cannot lose its last reference before this adds one.
      const auto count = e.ref_count->fetch_add(1) + 1;
      KIVO_DEBUG(kTarget, "Reusing subscription for '{}' on device '{}' (stream_id={}, ref_count={})",
                 topic, device_name, e.stream_id, count);
      return HubSubscription{{EntryKind::Shared, key.first, key.second, e.id},
                             e.sender.subscribe(),
                             e.stream_id};
    }
  }
  KIVO_DEBUG(kTarget, "Creating new subscription for '{}' on device '{}'", topic, device_name);
  KIVO_TRY(make_hub_runtime());
  auto stream = client::DeviceManager::subscribe_raw(client, topic);
  if (!stream) return std::unexpected(from_client_error_at(std::move(stream.error()), topic));
  const std::uint16_t stream_id = stream->stream_id();
  // The first subscriber's receiver is made before the stream is tapped, so it is there for the
  // first value delivered.
  auto [tx, rx] = base::broadcast::channel<HubFrame>(kHubChannelCapacity);

  std::unique_ptr<SharedEntry> stale;  // dropped outside the lock
  std::unique_lock lock(shared_mutex_);
  auto it = shared_.find(key);
  if (it != shared_.end() && !made_on(it->second->connection, &client)) {
    // An earlier connection's entry, whose stream ends with it: its
    // subscribers are told, this connection's get the new one.
    KIVO_DEBUG(kTarget, "Replacing subscription for '{}' on device '{}' of an earlier connection",
               topic, device_name);
    stale = std::move(it->second);
    shared_.erase(it);
    it = shared_.end();
  }
  if (it != shared_.end()) {
    // Another caller opened it meanwhile: ours is dropped, which cancels it.
    const auto& e = *it->second;
    e.ref_count->fetch_add(1);
    KIVO_DEBUG(kTarget,
               "Reusing subscription for '{}' on device '{}' (race resolved, stream_id={})", topic,
               device_name, e.stream_id);
    // Built while the lock is held, because `e` lies inside the map and could be erased after the
    // unlock. The caller gets the stream id of the entry that won, not that of the stream it
    // opened itself.
    HubSubscription out{{EntryKind::Shared, key.first, key.second, e.id}, e.sender.subscribe(),
                        e.stream_id};
    lock.unlock();
    return out;
  }
  // The entry comes before the tap, which carries its id, and takes `tx` before the tap's line
  // moves it away. Its stream stays empty until the tap is attached.
  auto entry = std::make_unique<SharedEntry>(
      SharedEntry{tx, std::nullopt, new_counter(), stream_id, next_id(), client.weak_from_this()});
  // Tapped under the lock, so that a stream that ends at once finds its entry.
  stream->deliver_to(std::make_shared<StreamTap>(weak_from_this(), key, entry->id, std::move(tx)));
  entry->stream.emplace(std::move(*stream));
  const std::uint64_t id = entry->id;
  shared_.emplace(key, std::move(entry));
  KIVO_DEBUG(kTarget, "Created subscription for '{}' on device '{}' (stream_id={})", topic,
             device_name, stream_id);
  lock.unlock();
  return HubSubscription{{EntryKind::Shared, key.first, key.second, id}, std::move(rx), stream_id};
}

void SubscriptionHub::shared_stream_ended(const Key& key, std::uint64_t id) {
  std::unique_ptr<SharedEntry> gone;  // dropped outside the lock
  std::unique_lock lock(shared_mutex_);
  auto it = shared_.find(key);
  // The id tells a late end from a current one. If entry 4 was replaced by entry 9 under the same
  // key, the end of stream 4 finds 9 here and leaves it alone.
  if (it == shared_.end() || it->second->id != id) return;
  gone = std::move(it->second);
  shared_.erase(it);
}

void SubscriptionHub::release_shared(const SubscriptionRef& ref) {
  std::unique_ptr<SharedEntry> gone;  // dropped outside the lock
  {
    std::unique_lock lock(shared_mutex_);
    auto it = shared_.find({ref.device_name, ref.path});
    if (it != shared_.end() && it->second->id == ref.id) {
      auto& e = *it->second;
      // `before` is the count ahead of this drop: with two subscribers the first release sees 2
      // and keeps the entry, the second sees 1 and removes it, which lets go of the device stream.
      const auto before = drop_reference(*e.ref_count, "subscription", ref);
      if (before == 1) {
        KIVO_DEBUG(kTarget, "Cleaning up subscription for topic '{}' on device '{}'", ref.path,
                   ref.device_name);
        gone = std::move(it->second);
        shared_.erase(it);
      }
      return;
    }
  }
  // Reached when the entry is gone or has another id, which is normal after a stream ended by
  // itself or was replaced. Nothing is counted down then, and a registered device gets no warning.
  if (!kind_code(ref.device_name)) {
    KIVO_WARN(kTarget, "is_virtual_resource: device '{}' not registered", ref.device_name);
  }
}

}  // namespace kivo::sdk::hub
