// The hub's virtual and global resources: a handler over a row's
// dependencies, or one device's entries merged, per (device, resource).
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "client/manager/device_manager.hpp"
#include "sdk/error/client_errors.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/hub_entries.hpp"
#include "sdk/params/toml_writer.hpp"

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
  void on_closed() noexcept override {
    KIVO_DEBUG(kTarget, "Global merge forwarder for '{}' from device '{}': source closed",
               key_.second, device_name_);
    // `fetch_sub` returns the count before the drop: with three sources the closings see 3, 2 and
    // 1, and the one that sees 1 ends the merged resource. It is posted because the taps are
    // attached under `virtual_mutex_`, which `virtual_source_ended` locks.
    if (open_sources_->fetch_sub(1) == 1) post_end(hub_, &SubscriptionHub::virtual_source_ended, key_, id_);
  }

 private:
  std::weak_ptr<SubscriptionHub> hub_;
  SubscriptionHub::Key key_;
  std::uint64_t id_;
  std::string device_name_;
  HubSender output_;
  // One counter shared by the relays of a global entry, set to the number of merged sources before
  // the first is attached.
  std::shared_ptr<std::atomic<std::size_t>> open_sources_;
};

}  // namespace

// Joins an existing entry by adding a reference, or returns nothing if there is none or it belongs
// to another connection. Callers try it before and again after taking `creation_mutex_`, so the
// common case does not wait for a creation in progress.
std::optional<HubSubscription> SubscriptionHub::reuse_virtual(const Key& key,
                                                              const client::DeviceEntry* connection,
                                                              std::string_view log_suffix) const {
  std::shared_lock lock(virtual_mutex_);
  auto it = virtual_.find(key);
  if (it == virtual_.end()) return std::nullopt;
  // A null `connection` skips this test: a global entry merges several devices and belongs to no
  // single connection.
  if (connection && !made_on(it->second->connection, connection)) return std::nullopt;
  const auto& e = *it->second;
  // Counted under the shared lock; `release_virtual` counts down under the exclusive one, so the
  // entry cannot be removed between the lookup and this line.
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
  // A typed creation takes `creation_mutex_` itself and has no chain of names yet, hence the null
  // `visited`.
  return create_virtual(std::string(device_name), std::string(resource), descriptor, client, true,
                        nullptr, false);
}

// Resolves a resource by name and creates it as part of a larger creation. The caller must already
// hold `creation_mutex_`, as `create_virtual` is told here that it is held.
SdkResult<HubSubscription> SubscriptionHub::untyped_inner(std::string_view device_name,
                                                          std::string_view resource,
                                                          client::DeviceEntry& client,
                                                          std::set<std::string>& visited) {
  const std::string name(resource);
  // `visited` holds the names on the current path. For a → b → a, the second `a` is already
  // present and the walk fails instead of recursing without end. This return comes before `leave`
  // exists, so the outer walk's name stays in the set.
  if (!visited.insert(name).second) {
    return std::unexpected(internal_error::circular_dependency(name));
  }
  // The name leaves the chain once its own walk is done, so a resource
  // reached along two paths is not taken for a cycle.
  struct Leave {
    std::set<std::string>& v;
    // Refers to `name`, which is declared before `leave` and so outlives it; the erase also
    // happens on the early returns below.
    const std::string& n;
    ~Leave() { v.erase(n); }
  } leave{visited, name};
  const std::uint8_t kind = KIVO_TRY(device_routing_lookup(device_name));
  const auto* descriptor = find_descriptor(kind, resource);
  if (!descriptor) return std::unexpected(SdkError::PathNotFound{name});
  return create_virtual(std::string(device_name), name, *descriptor, client, false, &visited, true);
}

// Runs before anything is subscribed, so an unmet dependency fails with nothing to undo. Returns
// the device's kind, which `gather_inputs` needs to sort the dependencies.
SdkResult<std::uint8_t> SubscriptionHub::check_dependencies(
    const std::string& device_name, const std::string& resource,
    const VirtualResourceDescriptor& descriptor, std::string_view who) const {
  std::shared_lock lock(registry_mutex_);
  auto it = registry_.find(device_name);
  if (it == registry_.end()) {
    lock.unlock();
    KIVO_ERROR(kTarget, "{}: device '{}' not registered during dependency check", who,
               device_name);
    return std::unexpected(internal_error::device_not_registered(device_name));
  }
  const std::uint8_t kind = it->second.kind_code;
  for (const auto dep : descriptor.dependencies) {
    // A dependency is met if the device lists it as a real resource or its kind has a virtual one
    // of that name.
    if (!it->second.real_resources.contains(std::string(dep)) && !is_virtual_resource(kind, dep)) {
      return std::unexpected(SdkError::DependencyNotMet{resource, std::string(dep)});
    }
  }
  return kind;
}

// Sorts each dependency into a stream (device topic or virtual resource) or a value handed to the
// handler's factory. On failure, what was gathered so far stays in `out`, and the caller has to
// release it.
SdkResult<void> SubscriptionHub::gather_inputs(const std::string& device_name,
                                               const VirtualResourceDescriptor& descriptor,
                                               std::uint8_t kind, client::DeviceEntry& client,
                                               bool typed, std::set<std::string>* visited,
                                               VirtualInputs& out) {
  std::unordered_set<std::string> real_topics;
  {
    // The topics are copied so that the registry lock is not held while the loop subscribes, reads
    // from the device and recurses.
    std::shared_lock lock(registry_mutex_);
    if (auto it = registry_.find(device_name); it != registry_.end()) {
      real_topics = it->second.real_topics;
    }
  }
  auto take_stream = [&](HubSubscription s) {
    // An input's index counts streams alone. With the dependencies topic A, parameter B and topic
    // C, A is input 0 and C is input 1, while B goes to `out.values`.
    out.inputs.push_back(std::move(s.receiver));
    out.subscribed.push_back(std::move(s.ref));
  };
  for (const auto dep_view : descriptor.dependencies) {
    const std::string dep(dep_view);
    if (real_topics.contains(dep)) {
      auto s = subscribe(device_name, dep, client);
      if (!s) return std::unexpected(std::move(s.error()));
      take_stream(std::move(*s));
    } else if (is_virtual_param(kind, dep)) {
      auto store = sdk_param_store(device_name);
      if (!store) return std::unexpected(internal_error::device_not_registered(device_name));
      std::vector<std::uint8_t> bytes;
      // A parameter that is unset, or that has no inline form, still gets its key in `values`,
      // with empty bytes.
      if (auto value = store->get(dep)) {
        if (auto text = toml_writer::inline_value(*value)) {
          bytes.assign(text->begin(), text->end());
        }
      }
      out.values[dep] = std::move(bytes);
    } else if (!is_virtual_resource(kind, dep)) {
      // What is neither a topic nor virtual is read from the device once, here; the handler gets
      // that reading and no stream of later changes.
      auto bytes = client::DeviceManager::get_raw(client, dep);
      if (!bytes) return std::unexpected(from_client_error(std::move(bytes.error())));
      out.values[dep] = std::move(*bytes);
    } else {
      // A typed creation starts the dependency's own walk.
      std::set<std::string> fresh;
      // The fresh set lacks the typed root, yet a cycle through it is still found, one round
      // later: for typed a → b → a → b, the set grows to b, then a, and the second `b` fails.
      auto s = untyped_inner(device_name, dep, client, typed ? fresh : *visited);
      if (!s) return std::unexpected(std::move(s.error()));
      take_stream(std::move(*s));
    }
  }
  return {};
}

// Builds the entry, its handler and its runner, or joins an entry another caller made.
// `creation_held` must be true exactly when the caller holds `creation_mutex_`, and `visited` must
// not be null for an untyped creation, since `gather_inputs` dereferences it.
SdkResult<HubSubscription> SubscriptionHub::create_virtual(
    const std::string& device_name, const std::string& resource,
    const VirtualResourceDescriptor& descriptor, client::DeviceEntry& client, bool typed,
    std::set<std::string>* visited, bool creation_held) {
  const std::string_view who = typed ? "subscribe_virtual" : "subscribe_virtual_untyped_inner";
  const Key key{device_name, resource};
  if (auto r = reuse_virtual(key, &client, typed ? "" : ", recursive")) return std::move(*r);

  std::unique_lock creation(creation_mutex_, std::defer_lock);
  // Nested creations run under the outermost one's lock, so one whole tree of dependencies is
  // built at a time.
  if (!creation_held) creation.lock();
  // Another caller may have finished the same resource while this one waited for the lock.
  if (auto r = reuse_virtual(key, &client, typed ? ", after lock" : ", double-check recursive")) {
    return std::move(*r);
  }

  auto kind = check_dependencies(device_name, resource, descriptor, who);
  if (!kind) return std::unexpected(std::move(kind.error()));
  KIVO_TRY(make_hub_runtime());
  const HandlerFactory factory = descriptor.factory();
  // A row that does not say where its handler runs has none to start.
  if (!factory || !descriptor.run) {
    return std::unexpected(internal_error::no_handler(resource));
  }

  // The stream dependencies, in the row's order: the handler's inputs.
  VirtualInputs gathered;
  // These names refer to the members of `gathered`, so `fail` sees whatever `gather_inputs` has
  // put there, even when it stopped halfway.
  auto& [inputs, subscribed, values] = gathered;
  // Undoes a partial creation: receivers go first, then each dependency's reference is given back.
  // It works until `subscribed` is moved into the entry, after which no step returns an error.
  auto fail = [&](SdkError e) -> SdkResult<HubSubscription> {
    inputs.clear();
    for (const auto& ref : subscribed) release(ref);
    return std::unexpected(std::move(e));
  };
  if (auto ok = gather_inputs(device_name, descriptor, *kind, client, typed, visited, gathered);
      !ok) {
    return fail(std::move(ok.error()));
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
  // The entry takes `tx` before the runner's creation moves it away.
  auto entry = std::make_unique<VirtualEntry>(tx);
  for (const auto dep : descriptor.dependencies) entry->dependencies.emplace_back(dep);
  entry->device_name = device_name;
  entry->ref_count = new_counter();
  entry->id = next_id();
  entry->subscribed = std::move(subscribed);
  entry->connection = client.weak_from_this();
  const std::uint64_t id = entry->id;
  entry->runner = HandlerRunner::create(
      std::move(*handler), std::move(tx), *descriptor.run,
      [hub = weak_from_this(), key, id] {
        KIVO_DEBUG(kTarget, "Virtual subscription '{}': handler closed", key.second);
        // The runner reaches the hub weakly, as the hub owns the entry and the entry its runner.
        // Posting matters here too: a handler that ends while its inputs are attached makes
        // `start` call this under `virtual_mutex_`.
        post_end(hub, &SubscriptionHub::virtual_source_ended, key, id);
      });
  // An earlier connection's entry of the key is not reused: replaced,
  // its subscribers told.
  std::unique_ptr<VirtualEntry> replaced;
  {
    std::unique_lock lock(virtual_mutex_);
    // Wired under the lock, so that a handler that ends at once finds the entry.
    for (std::size_t i = 0; i < inputs.size(); ++i) entry->runner->attach(i, std::move(inputs[i]));
    // Started after all inputs are attached. A handler that ended during `attach` has no runtime
    // to let go on yet, so the runner notes it and `start` does the release. The runtime exists
    // because `make_hub_runtime` succeeded above.
    entry->runner->start(*hub_runtime().made());
    if (auto it = virtual_.find(key); it != virtual_.end()) replaced = std::move(it->second);
    virtual_[key] = std::move(entry);
  }
  // Done after `virtual_mutex_` is released: the teardown releases dependencies, and a virtual one
  // locks that mutex again in `release_virtual`.
  if (replaced) tear_down_virtual(std::move(replaced));
  KIVO_DEBUG(kTarget, "Created virtual subscription for '{}' on device '{}'{}", resource,
             device_name, typed ? "" : " (recursive)");
  return HubSubscription{{EntryKind::Virtual, device_name, resource, id}, std::move(rx), 0};
}

// --- Global resources ------------------------------------------------------------

SdkResult<HubSubscription> SubscriptionHub::subscribe_virtual_global(std::string_view resource) {
  const Key key{std::string(kGlobalDevice), std::string(resource)};
  if (auto r = reuse_virtual(key, nullptr, "")) return std::move(*r);
  std::unique_lock creation(creation_mutex_);
  if (auto r = reuse_virtual(key, nullptr, ", after lock")) return std::move(*r);

  // Shared pointers keep the device entries alive once the registry lock is gone, while the
  // per-device subscriptions are made.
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
    // Each device starts its own walk, under the creation lock taken above.
    std::set<std::string> visited;
    auto s = untyped_inner(name, resource, *client, visited);
    if (!s) {
      KIVO_WARN(kTarget,
                "subscribe_virtual_global: failed to create per-device subscription for '{}' on "
                "device '{}', skipping: {}",
                resource, name, s.error().message());
      // One failing device does not fail the whole: of three devices with one failure, the other
      // two are merged. The error is returned if no device succeeds.
      last_error = std::move(s.error());
      continue;
    }
    parts.push_back(std::move(*s));
  }
  // `last_error` is set here: `devices` is not empty, and each pass of the loop adds a part or
  // stores an error.
  if (parts.empty()) return std::unexpected(std::move(*last_error));

  auto [tx, rx] = base::broadcast::channel<HubFrame>(kHubChannelCapacity);
  auto entry = std::make_unique<VirtualEntry>(tx);
  entry->device_name = std::string(kGlobalDevice);
  entry->ref_count = new_counter();
  entry->id = next_id();
  for (auto& p : parts) {
    // These references are what the teardown gives back to the per-device entries.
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
      // The entry keeps the tapped receiver, because dropping it would remove the tap and stop the
      // relay.
      entry->relays.push_back(std::move(p.receiver));
    }
    std::unique_ptr<VirtualEntry> replaced;
    if (auto it = virtual_.find(key); it != virtual_.end()) replaced = std::move(it->second);
    virtual_[key] = std::move(entry);
    // Unlocked by hand: `replaced` is declared after `lock` and so destroyed before it, which
    // would otherwise happen with the mutex still held.
    lock.unlock();
  }
  KIVO_DEBUG(kTarget, "Created global virtual subscription for '{}' (merged {} device(s))",
             resource, devices.size());
  return HubSubscription{{EntryKind::Global, key.first, key.second, id}, std::move(rx), 0};
}

void SubscriptionHub::release_virtual(const SubscriptionRef& ref) {
  const Key key{ref.kind == EntryKind::Global ? std::string(kGlobalDevice) : ref.device_name,
                ref.path};
  std::unique_ptr<VirtualEntry> gone;
  {
    std::unique_lock lock(virtual_mutex_);
    auto it = virtual_.find(key);
    // An entry that ended or was replaced no longer matches the reference's id, so a late release
    // changes nothing and is merely logged.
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
    // Other subscribers remain: a count of 2 before the drop leaves 1, and the entry runs on.
    if (before != 1) return;
    gone = take_virtual(it);
  }
  tear_down_virtual(std::move(gone));
}

// Removes the entry whatever its reference count, since no more values will come. Subscribers
// still holding references release them later, and `release_virtual` then finds no matching id.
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

// The caller must hold `virtual_mutex_` exclusively and pass a valid iterator. The entry is handed
// out rather than destroyed, so that the caller can tear it down after unlocking.
std::unique_ptr<SubscriptionHub::VirtualEntry> SubscriptionHub::take_virtual(
    std::unordered_map<Key, std::unique_ptr<VirtualEntry>, KeyHash>::iterator it) {
  KIVO_DEBUG(kTarget, "Cleaning up virtual subscription for '{}' on device '{}'", it->first.second,
             it->first.first);
  auto gone = std::move(it->second);
  virtual_.erase(it);
  return gone;
}

// Call without `virtual_mutex_`. The entry is stopped and destroyed before its dependencies are
// released, so its inputs are gone by the time their sources may be removed. Releasing a virtual
// dependency can lead back here, which takes down a chain one level at a time.
void SubscriptionHub::tear_down_virtual(std::unique_ptr<VirtualEntry> gone) {
  gone->stop();
  // Moved out before the reset below destroys the entry; a global entry holds its references in
  // `device_pairs`, others in `subscribed`.
  auto held = gone->device_name == kGlobalDevice ? std::move(gone->device_pairs)
                                                 : std::move(gone->subscribed);
  gone.reset();
  for (const auto& ref : held) release(ref);
}

}  // namespace kivo::sdk::hub
