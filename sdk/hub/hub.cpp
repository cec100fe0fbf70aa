#include "sdk/hub/hub.hpp"

#include <algorithm>
#include <functional>
#include <thread>

#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "client/manager/device_manager.hpp"
#include "sdk/device/client_errors.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/hub/runner.hpp"
#include "sdk/params/toml_writer.hpp"

namespace kivo::sdk::hub {

namespace {

constexpr std::string_view kTarget = "kivo_sdk::subscription_hub";

using Counter = std::shared_ptr<std::atomic<std::size_t>>;

std::atomic<std::uint64_t> g_next_id{1};

std::uint64_t next_id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

Counter new_counter() { return std::make_shared<std::atomic<std::size_t>>(1); }

// Runs `ended(key, id)` of the hub on its runtime: a source that ends does
// so on a thread that may hold its channel, never the hub's locks.
void post_end(std::weak_ptr<SubscriptionHub> hub,
              void (SubscriptionHub::*ended)(const SubscriptionHub::Key&, std::uint64_t),
              SubscriptionHub::Key key, std::uint64_t id) {
  hub_runtime().post([hub = std::move(hub), ended, key = std::move(key), id] {
    if (auto h = hub.lock()) ((*h).*ended)(key, id);
  });
}

// A device stream's values into its shared channel, on the thread that
// receives them from the device.
class StreamTap final : public base::broadcast::Tap<base::Bytes> {
 public:
  StreamTap(std::weak_ptr<SubscriptionHub> hub, SubscriptionHub::Key key, std::uint64_t id,
            HubSender output)
      : hub_(std::move(hub)), key_(std::move(key)), id_(id), output_(std::move(output)) {}
  void on_item(const base::Bytes& item) override {
    if (auto sent = output_.send(HubFrame(item)); !sent) {
      KIVO_TRACE(kTarget, "Subscription '{}': send failed (no receivers): {}", key_.second,
                 sent.error().message());
    }
  }
  void on_closed() override {
    KIVO_DEBUG(kTarget, "Subscription ended for topic: {}", key_.second);
    post_end(hub_, &SubscriptionHub::shared_stream_ended, key_, id_);
  }

 private:
  std::weak_ptr<SubscriptionHub> hub_;
  SubscriptionHub::Key key_;
  std::uint64_t id_;
  HubSender output_;
};

// One device's values of a global resource into the merged channel; the
// last source to close removes the global entry.
class RelayTap final : public HubTap {
 public:
  RelayTap(std::weak_ptr<SubscriptionHub> hub, SubscriptionHub::Key key, std::uint64_t id,
           std::string device_name, HubSender output,
           std::shared_ptr<std::atomic<std::size_t>> open_sources)
      : hub_(std::move(hub)),
        key_(std::move(key)),
        id_(id),
        device_name_(std::move(device_name)),
        output_(std::move(output)),
        open_sources_(std::move(open_sources)) {}
  void on_item(const HubFrame& item) override { (void)output_.send(item); }
  void on_closed() override {
    KIVO_DEBUG(kTarget, "Global merge forwarder for '{}' from device '{}': source closed",
               key_.second, device_name_);
    if (open_sources_->fetch_sub(1) == 1) post_end(hub_, &SubscriptionHub::virtual_source_ended, key_, id_);
  }

 private:
  std::weak_ptr<SubscriptionHub> hub_;
  SubscriptionHub::Key key_;
  std::uint64_t id_;
  std::string device_name_;
  HubSender output_;
  std::shared_ptr<std::atomic<std::size_t>> open_sources_;
};

// Takes one reference off `count`: the count before, or 0 (with a WARN)
// when it was 0 already. `what` names the entry in the log lines.
std::size_t drop_reference(std::atomic<std::size_t>& count, std::string_view what,
                           const SubscriptionRef& ref) {
  const auto before = count.fetch_sub(1);
  if (before == 0) {
    count.fetch_add(1);
    KIVO_WARN(kTarget, "Attempted to release {} for '{}' on device '{}' with ref_count already 0",
              what, ref.path, ref.device_name);
    return 0;
  }
  KIVO_DEBUG(kTarget, "Releasing {} for '{}' on device '{}' (ref_count: {} -> {})", what, ref.path,
             ref.device_name, before, before - 1);
  return before;
}

SdkError client_failure(client::ClientError e, std::string_view path) {
  if (e.kind() == client::ClientError::Kind::PathNotFound) {
    return SdkError::PathNotFound{std::string(path)};
  }
  return from_client_error(std::move(e));
}

}  // namespace

struct SubscriptionHub::SharedEntry {
  HubSender sender;
  /// Feeds `sender` on the device's receiving thread; dropping it cancels
  /// the device stream.
  std::optional<client::stream::DeviceStream> stream;
  Counter ref_count;
  std::uint16_t stream_id = 0;
  std::uint64_t id = 0;
};

struct SubscriptionHub::VirtualEntry {
  explicit VirtualEntry(HubSender s) : sender(std::move(s)) {}

  /// Every dependency name of the descriptor, in order.
  std::vector<std::string> dependencies;
  std::string device_name;
  /// A global entry's per-device subscriptions, in device order.
  std::vector<SubscriptionRef> device_pairs;
  /// A global entry's per-device receivers, each a tap into `sender`.
  std::vector<HubReceiver> relays;
  HubSender sender;
  /// The handler between the stream dependencies and `sender`.
  std::shared_ptr<HandlerRunner> runner;
  Counter ref_count;
  std::uint64_t id = 0;
  /// What creation subscribed for this entry, given back in order.
  std::vector<SubscriptionRef> subscribed;

  /// Stops what feeds the entry; no hub lock held.
  void stop() {
    if (runner) runner->stop();
    relays.clear();
  }
};

std::size_t SubscriptionHub::KeyHash::operator()(const Key& k) const {
  const std::size_t a = std::hash<std::string>{}(k.first);
  return a ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

base::Runtime& hub_runtime() {
  // Leaked: hub tasks may run until the process ends. At least two workers:
  // a glove's IK solve holds one for its whole duration.
  static base::Runtime* rt =
      base::Runtime::multi_thread("subscription-hub",
                                  std::max<std::size_t>(2, std::thread::hardware_concurrency()))
          .release();
  return *rt;
}

std::shared_ptr<SubscriptionHub> SubscriptionHub::global() {
  // Leaked: handles and tasks may outlive static destruction.
  static auto* hub = new std::shared_ptr<SubscriptionHub>(create());
  return *hub;
}

std::shared_ptr<SubscriptionHub> SubscriptionHub::create() {
  return std::shared_ptr<SubscriptionHub>(new SubscriptionHub());
}

SubscriptionHub::~SubscriptionHub() {
  for (auto& [key, e] : virtual_) e->stop();
}

// --- Registry ------------------------------------------------------------------

void SubscriptionHub::register_device(std::string_view name, std::uint8_t kind_code,
                                      std::shared_ptr<SdkParamStore> store) {
  HubDeviceEntry entry;
  entry.param_store = std::move(store);
  entry.kind_code = kind_code;
  std::optional<HubDeviceEntry> old;  // dropped outside the lock
  std::unique_lock lock(registry_mutex_);
  auto [it, inserted] = registry_.try_emplace(std::string(name));
  if (!inserted) old.emplace(std::move(it->second));
  it->second = std::move(entry);
}

template <class Field>
void SubscriptionHub::swap_into_entry(std::string_view what, std::string_view name,
                                      Field HubDeviceEntry::*field, Field& value) {
  std::unique_lock lock(registry_mutex_);
  auto it = registry_.find(std::string(name));
  if (it == registry_.end()) {
    lock.unlock();
    KIVO_WARN(kTarget, "{}: device '{}' not registered", what, name);
    return;
  }
  // The old value leaves in `value`, dropped by the caller outside the lock.
  std::swap(it->second.*field, value);
}

void SubscriptionHub::set_device(std::string_view name,
                                 std::shared_ptr<client::DeviceEntry> device) {
  swap_into_entry("set_device", name, &HubDeviceEntry::device, device);
}

void SubscriptionHub::set_real_topics(std::string_view name,
                                      std::unordered_set<std::string> topics) {
  swap_into_entry("set_real_topics", name, &HubDeviceEntry::real_topics, topics);
}

void SubscriptionHub::set_real_resources(std::string_view name,
                                         std::unordered_set<std::string> resources) {
  swap_into_entry("set_real_resources", name, &HubDeviceEntry::real_resources, resources);
}

void SubscriptionHub::register_client(std::string_view name, std::uint8_t kind_code,
                                      std::shared_ptr<SdkParamStore> store,
                                      std::shared_ptr<client::DeviceEntry> device) {
  register_device(name, kind_code, std::move(store));
  set_device(name, device);
  std::unordered_set<std::string> topics;
  for (const auto& e : device->resource_list()) {
    if ((e.access & 0x04U) != 0) topics.insert(e.path);
  }
  set_real_topics(name, std::move(topics));
  std::unordered_set<std::string> all;
  for (const auto& e : device->resource_list()) all.insert(e.path);
  set_real_resources(name, std::move(all));
}

SdkResult<std::uint8_t> SubscriptionHub::device_routing_lookup(std::string_view name) const {
  if (auto code = kind_code(name)) return *code;
  KIVO_ERROR(kTarget, "device routing lookup: device '{}' not registered", name);
  return std::unexpected(internal_error::device_not_registered(name));
}

std::optional<std::uint8_t> SubscriptionHub::kind_code(std::string_view name) const {
  std::shared_lock lock(registry_mutex_);
  auto it = registry_.find(std::string(name));
  if (it == registry_.end()) return std::nullopt;
  return it->second.kind_code;
}

std::shared_ptr<SdkParamStore> SubscriptionHub::sdk_param_store(std::string_view name) const {
  std::shared_lock lock(registry_mutex_);
  auto it = registry_.find(std::string(name));
  if (it == registry_.end()) return nullptr;
  return it->second.param_store;
}

const VirtualResourceDescriptor* SubscriptionHub::first_global_row(
    std::string_view resource) const {
  std::shared_lock lock(registry_mutex_);
  for (const auto& [name, entry] : registry_) {
    for (const auto& row : virtual_resources_for_kind(entry.kind_code)) {
      if (row.name == resource && row.global) return &row;
    }
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::shared_ptr<SdkParamStore>>>
SubscriptionHub::param_stores() const {
  std::vector<std::pair<std::string, std::shared_ptr<SdkParamStore>>> out;
  std::shared_lock lock(registry_mutex_);
  for (const auto& [name, entry] : registry_) {
    if (entry.param_store) out.emplace_back(name, entry.param_store);
  }
  return out;
}

// --- Shared real streams ---------------------------------------------------------

SdkResult<HubSubscription> SubscriptionHub::subscribe(std::string_view device_name,
                                                      std::string_view topic,
                                                      client::DeviceEntry& client) {
  Key key{std::string(device_name), std::string(topic)};
  {
    std::shared_lock lock(shared_mutex_);
    if (auto it = shared_.find(key); it != shared_.end()) {
      const auto& e = *it->second;
      const auto count = e.ref_count->fetch_add(1) + 1;
      KIVO_DEBUG(kTarget, "Reusing subscription for '{}' on device '{}' (stream_id={}, ref_count={})",
                 topic, device_name, e.stream_id, count);
      return HubSubscription{{EntryKind::Shared, key.first, key.second, e.id},
                             e.sender.subscribe(),
                             e.stream_id};
    }
  }
  KIVO_DEBUG(kTarget, "Creating new subscription for '{}' on device '{}'", topic, device_name);
  auto stream = client::DeviceManager::subscribe_raw(client, topic);
  if (!stream) return std::unexpected(client_failure(std::move(stream.error()), topic));
  const std::uint16_t stream_id = stream->stream_id();
  auto [tx, rx] = base::broadcast::channel<HubFrame>(kHubChannelCapacity);

  std::unique_lock lock(shared_mutex_);
  if (auto it = shared_.find(key); it != shared_.end()) {
    // Another caller opened it meanwhile: ours is dropped, which cancels it.
    const auto& e = *it->second;
    e.ref_count->fetch_add(1);
    KIVO_DEBUG(kTarget,
               "Reusing subscription for '{}' on device '{}' (race resolved, stream_id={})", topic,
               device_name, e.stream_id);
    HubSubscription out{{EntryKind::Shared, key.first, key.second, e.id}, e.sender.subscribe(),
                        e.stream_id};
    lock.unlock();
    return out;
  }
  auto entry = std::make_unique<SharedEntry>(SharedEntry{tx, std::nullopt, new_counter(), stream_id, next_id()});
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
  if (it == shared_.end() || it->second->id != id) return;
  gone = std::move(it->second);
  shared_.erase(it);
}

// --- Virtual resources -----------------------------------------------------------

std::optional<HubSubscription> SubscriptionHub::reuse_virtual(const Key& key,
                                                              std::string_view log_suffix) const {
  std::shared_lock lock(virtual_mutex_);
  auto it = virtual_.find(key);
  if (it == virtual_.end()) return std::nullopt;
  const auto& e = *it->second;
  const auto count = e.ref_count->fetch_add(1) + 1;
  const bool global = key.first == kGlobalDevice;
  if (global) {
    KIVO_DEBUG(kTarget, "Reusing global virtual subscription for '{}' (ref_count={}{})",
               key.second, count, log_suffix);
  } else {
    KIVO_DEBUG(kTarget, "Reusing virtual subscription for '{}' on device '{}' (ref_count={}{})",
               key.second, key.first, count, log_suffix);
  }
  return HubSubscription{
      {global ? EntryKind::Global : EntryKind::Virtual, key.first, key.second, e.id},
      e.sender.subscribe(),
      0};
}

SdkResult<HubSubscription> SubscriptionHub::subscribe_virtual(
    std::string_view device_name, std::string_view resource,
    const VirtualResourceDescriptor& descriptor, std::uint8_t /*kind_code*/,
    client::DeviceEntry& client) {
  return create_virtual(std::string(device_name), std::string(resource), descriptor, client, true,
                        nullptr, false);
}

SdkResult<HubSubscription> SubscriptionHub::subscribe_virtual_untyped(
    std::string_view device_name, std::string_view resource, client::DeviceEntry& client) {
  std::set<std::string> visited;
  return untyped_inner(device_name, resource, client, visited, false);
}

SdkResult<HubSubscription> SubscriptionHub::untyped_inner(std::string_view device_name,
                                                          std::string_view resource,
                                                          client::DeviceEntry& client,
                                                          std::set<std::string>& visited,
                                                          bool creation_held) {
  const std::string name(resource);
  if (!visited.insert(name).second) {
    return std::unexpected(internal_error::circular_dependency(name));
  }
  // The name leaves the chain once its own walk is done, so a resource
  // reached along two paths is not taken for a cycle.
  struct Leave {
    std::set<std::string>& v;
    const std::string& n;
    ~Leave() { v.erase(n); }
  } leave{visited, name};
  const std::uint8_t kind = KIVO_TRY(device_routing_lookup(device_name));
  const auto* descriptor = find_descriptor(kind, resource);
  if (!descriptor) return std::unexpected(SdkError::PathNotFound{name});
  return create_virtual(std::string(device_name), name, *descriptor, client, false, &visited,
                        creation_held);
}

SdkResult<HubSubscription> SubscriptionHub::create_virtual(
    const std::string& device_name, const std::string& resource,
    const VirtualResourceDescriptor& descriptor, client::DeviceEntry& client, bool typed,
    std::set<std::string>* visited, bool creation_held) {
  const std::string_view who = typed ? "subscribe_virtual" : "subscribe_virtual_untyped_inner";
  const Key key{device_name, resource};
  if (auto r = reuse_virtual(key, typed ? "" : ", recursive")) return std::move(*r);

  std::unique_lock creation(creation_mutex_, std::defer_lock);
  if (!creation_held) creation.lock();
  if (auto r = reuse_virtual(key, typed ? ", after lock" : ", double-check recursive")) {
    return std::move(*r);
  }

  std::uint8_t kind = 0;
  {
    std::shared_lock lock(registry_mutex_);
    auto it = registry_.find(device_name);
    if (it == registry_.end()) {
      lock.unlock();
      KIVO_ERROR(kTarget, "{}: device '{}' not registered during dependency check", who,
                 device_name);
      return std::unexpected(internal_error::device_not_registered(device_name));
    }
    kind = it->second.kind_code;
    for (const auto dep : descriptor.dependencies) {
      if (!it->second.real_resources.contains(std::string(dep)) && !is_virtual_resource(kind, dep)) {
        return std::unexpected(SdkError::DependencyNotMet{resource, std::string(dep)});
      }
    }
  }
  const HandlerFactory factory = descriptor.factory();
  // A row that does not say where its handler runs has none to start.
  if (!factory || !descriptor.run) {
    return std::unexpected(internal_error::no_handler(resource));
  }
  std::unordered_set<std::string> real_topics;
  {
    std::shared_lock lock(registry_mutex_);
    if (auto it = registry_.find(device_name); it != registry_.end()) {
      real_topics = it->second.real_topics;
    }
  }

  // The stream dependencies, in the row's order: the handler's inputs.
  std::vector<HubReceiver> inputs;
  std::vector<SubscriptionRef> subscribed;
  DependencyValues values;
  auto fail = [&](SdkError e) -> SdkResult<HubSubscription> {
    inputs.clear();
    for (const auto& ref : subscribed) release(ref);
    return std::unexpected(std::move(e));
  };
  auto take_stream = [&](HubSubscription s) {
    inputs.push_back(std::move(s.receiver));
    subscribed.push_back(std::move(s.ref));
  };
  for (const auto dep_view : descriptor.dependencies) {
    const std::string dep(dep_view);
    if (real_topics.contains(dep)) {
      auto s = subscribe(device_name, dep, client);
      if (!s) return fail(std::move(s.error()));
      take_stream(std::move(*s));
    } else if (is_virtual_param(kind, dep)) {
      auto store = sdk_param_store(device_name);
      if (!store) {
        return fail(internal_error::device_not_registered(device_name));
      }
      std::vector<std::uint8_t> bytes;
      if (auto value = store->get(dep)) {
        if (auto text = toml_writer::inline_value(*value)) {
          bytes.assign(text->begin(), text->end());
        }
      }
      values[dep] = std::move(bytes);
    } else if (!is_virtual_resource(kind, dep)) {
      auto bytes = client::DeviceManager::get_raw(client, dep);
      if (!bytes) return fail(from_client_error(std::move(bytes.error())));
      values[dep] = std::move(*bytes);
    } else {
      // A typed creation starts the dependency's own walk.
      std::set<std::string> fresh;
      auto s = untyped_inner(device_name, dep, client, typed ? fresh : *visited, true);
      if (!s) return fail(std::move(s.error()));
      take_stream(std::move(*s));
    }
  }
  auto store = sdk_param_store(device_name);
  if (!store) {
    KIVO_ERROR(kTarget, "{}: device '{}' not registered when getting sdk_param_store", who,
               device_name);
    return fail(internal_error::device_not_registered(device_name));
  }
  auto handler = factory(std::move(store), std::move(values));
  if (!handler) return fail(std::move(handler.error()));

  auto [tx, rx] = base::broadcast::channel<HubFrame>(kHubChannelCapacity);
  auto entry = std::make_unique<VirtualEntry>(tx);
  for (const auto dep : descriptor.dependencies) entry->dependencies.emplace_back(dep);
  entry->device_name = device_name;
  entry->ref_count = new_counter();
  entry->id = next_id();
  entry->subscribed = std::move(subscribed);
  const std::uint64_t id = entry->id;
  entry->runner = HandlerRunner::create(
      std::move(*handler), std::move(tx), *descriptor.run,
      [hub = weak_from_this(), key, id] {
        KIVO_DEBUG(kTarget, "Virtual subscription '{}': handler closed", key.second);
        post_end(hub, &SubscriptionHub::virtual_source_ended, key, id);
      });
  {
    std::unique_lock lock(virtual_mutex_);
    // Wired under the lock, so that a handler that ends at once finds the entry.
    for (std::size_t i = 0; i < inputs.size(); ++i) entry->runner->attach(i, std::move(inputs[i]));
    entry->runner->start(hub_runtime());
    std::unique_ptr<VirtualEntry> replaced;
    if (auto it = virtual_.find(key); it != virtual_.end()) replaced = std::move(it->second);
    virtual_[key] = std::move(entry);
    lock.unlock();
  }
  KIVO_DEBUG(kTarget, "Created virtual subscription for '{}' on device '{}'{}", resource,
             device_name, typed ? "" : " (recursive)");
  return HubSubscription{{EntryKind::Virtual, device_name, resource, id}, std::move(rx), 0};
}

// --- Global resources ------------------------------------------------------------

SdkResult<HubSubscription> SubscriptionHub::subscribe_virtual_global(std::string_view resource) {
  const Key key{std::string(kGlobalDevice), std::string(resource)};
  if (auto r = reuse_virtual(key, "")) return std::move(*r);
  std::unique_lock creation(creation_mutex_);
  if (auto r = reuse_virtual(key, ", after lock")) return std::move(*r);

  std::vector<std::pair<std::string, std::shared_ptr<client::DeviceEntry>>> devices;
  {
    std::shared_lock lock(registry_mutex_);
    for (const auto& [name, entry] : registry_) {
      const auto* row = find_descriptor(entry.kind_code, resource);
      if (!row || !row->global) continue;
      if (!entry.device) {
        KIVO_WARN(kTarget,
                  "subscribe_virtual_global: device '{}' has global resource '{}' but Device "
                  "handle not set (set_device not called)",
                  name, resource);
        continue;
      }
      devices.emplace_back(name, entry.device);
    }
  }
  if (devices.empty()) {
    KIVO_ERROR(kTarget, "subscribe_virtual_global: no devices found with global resource '{}'",
               resource);
    return std::unexpected(SdkError::PathNotFound{key.second});
  }
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d.first);
  KIVO_DEBUG(kTarget, "subscribe_virtual_global: found {} device(s) for global resource '{}': {}",
             devices.size(), resource, base::debug_list(names));

  std::vector<HubSubscription> parts;
  std::optional<SdkError> last_error;
  for (const auto& [name, client] : devices) {
    std::set<std::string> visited;
    auto s = untyped_inner(name, resource, *client, visited, true);
    if (!s) {
      KIVO_WARN(kTarget,
                "subscribe_virtual_global: failed to create per-device subscription for '{}' on "
                "device '{}', skipping: {}",
                resource, name, s.error().message());
      last_error = std::move(s.error());
      continue;
    }
    parts.push_back(std::move(*s));
  }
  if (parts.empty()) return std::unexpected(std::move(*last_error));

  auto [tx, rx] = base::broadcast::channel<HubFrame>(kHubChannelCapacity);
  auto entry = std::make_unique<VirtualEntry>(tx);
  entry->device_name = std::string(kGlobalDevice);
  entry->ref_count = new_counter();
  entry->id = next_id();
  for (auto& p : parts) {
    entry->device_pairs.push_back(p.ref);
    entry->dependencies.push_back(key.second);
  }
  const std::uint64_t id = entry->id;
  {
    std::unique_lock lock(virtual_mutex_);
    // Wired under the lock, so that sources that close at once find the entry.
    auto open_sources = std::make_shared<std::atomic<std::size_t>>(parts.size());
    for (auto& p : parts) {
      p.receiver.into_tap(std::make_shared<RelayTap>(weak_from_this(), key, id,
                                                     p.ref.device_name, tx, open_sources));
      entry->relays.push_back(std::move(p.receiver));
    }
    std::unique_ptr<VirtualEntry> replaced;
    if (auto it = virtual_.find(key); it != virtual_.end()) replaced = std::move(it->second);
    virtual_[key] = std::move(entry);
    lock.unlock();
  }
  KIVO_DEBUG(kTarget, "Created global virtual subscription for '{}' (merged {} device(s))",
             resource, devices.size());
  return HubSubscription{{EntryKind::Global, key.first, key.second, id}, std::move(rx), 0};
}

// --- Release ----------------------------------------------------------------------

void SubscriptionHub::release(const SubscriptionRef& ref) {
  switch (ref.kind) {
    case EntryKind::Shared:
      release_shared(ref);
      return;
    case EntryKind::Virtual:
    case EntryKind::Global:
      release_virtual(ref);
      return;
  }
}

void SubscriptionHub::release_shared(const SubscriptionRef& ref) {
  std::unique_ptr<SharedEntry> gone;  // dropped outside the lock
  {
    std::unique_lock lock(shared_mutex_);
    auto it = shared_.find({ref.device_name, ref.path});
    if (it != shared_.end() && it->second->id == ref.id) {
      auto& e = *it->second;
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
  if (!kind_code(ref.device_name)) {
    KIVO_WARN(kTarget, "is_virtual_resource: device '{}' not registered", ref.device_name);
  }
}

void SubscriptionHub::release_virtual(const SubscriptionRef& ref) {
  const Key key{ref.kind == EntryKind::Global ? std::string(kGlobalDevice) : ref.device_name,
                ref.path};
  std::unique_ptr<VirtualEntry> gone;
  {
    std::unique_lock lock(virtual_mutex_);
    auto it = virtual_.find(key);
    if (it == virtual_.end() || it->second->id != ref.id) {
      lock.unlock();
      if (ref.kind == EntryKind::Virtual && !kind_code(ref.device_name)) {
        KIVO_WARN(kTarget, "is_virtual_resource: device '{}' not registered", ref.device_name);
      } else {
        KIVO_DEBUG(kTarget,
                   "release_virtual: no active subscription for '{}' on device '{}' (nor under "
                   "__global__)",
                   ref.path, ref.device_name);
      }
      return;
    }
    const auto before = drop_reference(*it->second->ref_count, "virtual subscription", ref);
    if (before != 1) return;
    gone = take_virtual(it);
  }
  tear_down_virtual(std::move(gone));
}

void SubscriptionHub::virtual_source_ended(const Key& key, std::uint64_t id) {
  std::unique_ptr<VirtualEntry> gone;
  {
    std::unique_lock lock(virtual_mutex_);
    auto it = virtual_.find(key);
    if (it == virtual_.end() || it->second->id != id) return;
    gone = take_virtual(it);
  }
  tear_down_virtual(std::move(gone));
}

std::unique_ptr<SubscriptionHub::VirtualEntry> SubscriptionHub::take_virtual(
    std::unordered_map<Key, std::unique_ptr<VirtualEntry>, KeyHash>::iterator it) {
  KIVO_DEBUG(kTarget, "Cleaning up virtual subscription for '{}' on device '{}'", it->first.second,
             it->first.first);
  auto gone = std::move(it->second);
  virtual_.erase(it);
  return gone;
}

void SubscriptionHub::tear_down_virtual(std::unique_ptr<VirtualEntry> gone) {
  gone->stop();
  auto held = gone->device_name == kGlobalDevice ? std::move(gone->device_pairs)
                                                 : std::move(gone->subscribed);
  gone.reset();
  for (const auto& ref : held) release(ref);
}

void SubscriptionHub::unregister_device(std::string_view name) {
  const std::string device(name);
  {
    std::optional<HubDeviceEntry> gone;
    std::unique_lock lock(registry_mutex_);
    if (auto it = registry_.find(device); it != registry_.end()) {
      gone.emplace(std::move(it->second));
      registry_.erase(it);
      lock.unlock();
      KIVO_DEBUG(kTarget, "unregister_device: device '{}' removed from hub", device);
    }
  }
  // Held until the virtual entries are out too: a shared channel that closed
  // meanwhile would end their handlers and let them remove themselves first.
  std::vector<std::unique_ptr<SharedEntry>> gone_shared;
  {
    std::unique_lock lock(shared_mutex_);
    for (auto it = shared_.begin(); it != shared_.end();) {
      if (it->first.first != device) {
        ++it;
        continue;
      }
      KIVO_DEBUG(kTarget, "unregister_device: aborted stale subscription for '{}' on '{}' (stream_id={})",
                 it->first.second, device, it->second->stream_id);
      gone_shared.push_back(std::move(it->second));
      it = shared_.erase(it);
    }
  }
  std::vector<std::unique_ptr<VirtualEntry>> gone_virtual;
  {
    std::unique_lock lock(virtual_mutex_);
    for (auto it = virtual_.begin(); it != virtual_.end();) {
      if (it->first.first != device) {
        ++it;
        continue;
      }
      KIVO_DEBUG(kTarget, "unregister_device: aborted stale virtual subscription for '{}' on '{}'",
                 it->first.second, device);
      gone_virtual.push_back(std::move(it->second));
      it = virtual_.erase(it);
    }
  }
  for (auto& e : gone_virtual) e->stop();
}

// --- Listings ----------------------------------------------------------------------

bool dependency_available(std::string_view name,
                          const std::unordered_set<std::string>& real_resources,
                          std::span<const VirtualResourceDescriptor> table,
                          std::set<std::string>& visited) {
  const std::string n(name);
  if (!visited.insert(n).second) return false;
  bool ok = false;
  if (real_resources.contains(n)) {
    ok = true;
  } else {
    const auto it = std::ranges::find(table, name, &VirtualResourceDescriptor::name);
    if (it != table.end()) {
      ok = std::ranges::all_of(it->dependencies, [&](std::string_view dep) {
        return dependency_available(dep, real_resources, table, visited);
      });
    }
  }
  visited.erase(n);
  return ok;
}

namespace {

bool shadows(const auto& real, std::string_view path, std::uint16_t id) {
  return std::ranges::any_of(real, [&](const auto& r) {
    if constexpr (requires { r.schema_id; }) {
      return r.path == path && r.can_sub && r.schema_id != 0 && r.schema_id == id;
    } else {
      return r.path == path && r.can_sub && r.type_id != 0 && r.type_id == id;
    }
  });
}

}  // namespace

std::vector<TopicInfo> SubscriptionHub::available_virtual_topics(
    std::string_view name, const client::DeviceEntry& client) const {
  std::vector<TopicInfo> real;
  for (const auto& e : client.resource_list()) {
    const bool sub = (e.access & 0x04U) != 0;
    const bool pub = (e.access & 0x08U) != 0;
    if ((sub || pub) && !e.internal) {
      real.push_back({e.path, e.schema_type_id, sub, pub, false, e.payload_format});
    }
  }
  std::vector<TopicInfo> virt;
  {
    std::shared_lock lock(registry_mutex_);
    auto it = registry_.find(std::string(name));
    if (it == registry_.end()) {
      lock.unlock();
      KIVO_WARN(kTarget, "available_virtual_topics: device '{}' not registered", name);
    } else {
      const auto table = virtual_resources_for_kind(it->second.kind_code);
      for (const auto& row : table) {
        if (!supports_sub(row.methods)) continue;
        const bool ok = std::ranges::all_of(row.dependencies, [&](std::string_view dep) {
          std::set<std::string> visited;
          return dependency_available(dep, it->second.real_resources, table, visited);
        });
        if (!ok) {
          std::vector<std::string_view> deps(row.dependencies.begin(), row.dependencies.end());
          KIVO_DEBUG(kTarget,
                     "virtual topic '{}' unavailable: dependency check failed (deps={}, real={})",
                     row.name, base::debug_list(deps), base::debug_list(it->second.real_resources));
          continue;
        }
        virt.push_back({std::string(row.name), row.schema_id, true, supports_pub(row.methods),
                       row.global, 0});
      }
    }
  }
  for (auto& v : virt) {
    if (!shadows(real, v.path, v.schema_id)) real.push_back(std::move(v));
  }
  return real;
}

std::vector<device::ResolvedResource> SubscriptionHub::available_virtual_resources(
    std::string_view name, const client::DeviceEntry& client, bool include_admin_only,
    bool include_internal) const {
  std::vector<device::ResolvedResource> real;
  for (const auto& e : client.resource_list()) {
    if (e.internal && !include_admin_only) continue;
    // Straight from the entry: a lookup by its own path misses when it starts with '/'.
    real.push_back(device::resolved(e));
  }
  for (auto& v : available_virtual_rows(name, include_internal)) {
    if (!shadows(real, v.path, v.type_id)) real.push_back(std::move(v));
  }
  return real;
}

std::vector<device::ResolvedResource> SubscriptionHub::available_virtual_rows(
    std::string_view name, bool include_internal) const {
  std::vector<device::ResolvedResource> virt;
  {
    std::shared_lock lock(registry_mutex_);
    auto it = registry_.find(std::string(name));
    if (it == registry_.end()) {
      lock.unlock();
      KIVO_WARN(kTarget, "available_virtual_resources: device '{}' not registered", name);
    } else {
      const auto table = virtual_resources_for_kind(it->second.kind_code);
      for (const auto& row : table) {
        if (row.internal && !include_internal) continue;
        const bool ok = std::ranges::all_of(row.dependencies, [&](std::string_view dep) {
          std::set<std::string> visited;
          return dependency_available(dep, it->second.real_resources, table, visited);
        });
        if (!ok) continue;
        virt.push_back({std::string(row.name), row.schema_id, supports_get(row.methods),
                        supports_set(row.methods), supports_sub(row.methods),
                        supports_pub(row.methods),
                        supports_method(row.methods, ResourceMethod::Action), 0});
      }
    }
  }
  return virt;
}

// --- Inspection ----------------------------------------------------------------------

std::optional<std::size_t> SubscriptionHub::ref_count(EntryKind kind, std::string_view device_name,
                                                      std::string_view path) const {
  const Key key{kind == EntryKind::Global ? std::string(kGlobalDevice) : std::string(device_name),
                std::string(path)};
  if (kind == EntryKind::Shared) {
    std::shared_lock lock(shared_mutex_);
    auto it = shared_.find(key);
    if (it == shared_.end()) return std::nullopt;
    return it->second->ref_count->load();
  }
  std::shared_lock lock(virtual_mutex_);
  auto it = virtual_.find(key);
  if (it == virtual_.end()) return std::nullopt;
  return it->second->ref_count->load();
}

std::optional<std::size_t> SubscriptionHub::receiver_count(EntryKind kind,
                                                           std::string_view device_name,
                                                           std::string_view path) const {
  const Key key{kind == EntryKind::Global ? std::string(kGlobalDevice) : std::string(device_name),
                std::string(path)};
  if (kind == EntryKind::Shared) {
    std::shared_lock lock(shared_mutex_);
    auto it = shared_.find(key);
    if (it == shared_.end()) return std::nullopt;
    return it->second->sender.receiver_count();
  }
  std::shared_lock lock(virtual_mutex_);
  auto it = virtual_.find(key);
  if (it == virtual_.end()) return std::nullopt;
  return it->second->sender.receiver_count();
}

}  // namespace kivo::sdk::hub
