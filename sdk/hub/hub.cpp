/*
 * Keeps the table of registered devices and answers from it: a device's kind, its parameter store,
 * and the topics and resources it can offer. A listing starts from the connection's real
 * resources, then adds the table rows of the device's kind whose dependencies resolve, except
 * those a real resource already covers. A device has to be registered before its connection,
 * topics and resources can be set. Releases are routed by entry kind, and unregistering goes
 * through the registry, the shared map and the virtual map in that order, one lock at a time.
 */
#include "sdk/hub/hub.hpp"

#include <algorithm>
#include <functional>
#include <thread>

#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "sdk/error/internal_errors.hpp"
#include "sdk/hub/hub_entries.hpp"

namespace kivo::sdk::hub {

namespace detail {

// Ids start at 1, so a default SubscriptionRef, whose id is 0, matches no entry numbered here.
// Relaxed order is enough because the counter only has to give distinct numbers; it publishes no
// other data.
std::uint64_t next_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

SdkResult<void> make_hub_runtime() {
  if (auto made = hub_runtime().try_get(); !made) {
    return std::unexpected(internal_error::not_made(made.error()));
  }
  return {};
}

// Runs `ended(key, id)` of the hub on its runtime: a source that ends does
// so on a thread that may hold its channel, never the hub's locks.
void post_end(std::weak_ptr<SubscriptionHub> hub,
              void (SubscriptionHub::*ended)(const SubscriptionHub::Key&, std::uint64_t),
              SubscriptionHub::Key key, std::uint64_t id) {
  // Made by the subscribe that made the source (`make_hub_runtime`).
  base::Runtime* runtime = hub_runtime().made();
  // `made()` only looks the runtime up. Without one the end is logged and dropped, and the entry
  // stays in its map until it is released or unregistered.
  if (runtime == nullptr) {
    KIVO_ERROR(kTarget, "Subscription '{}' ended without a hub runtime", key.second);
    return;
  }
  // The task owns its key and id, since the source that ended may be gone by the time it runs. The
  // weak pointer keeps a queued task from prolonging the hub's life; once locked, it holds the hub
  // for the length of the call.
  runtime->post([hub = std::move(hub), ended, key = std::move(key), id] {
    if (auto h = hub.lock()) ((*h).*ended)(key, id);
  });
}

// Takes one reference off `count`: the count before, or 0 (with a WARN)
// when it was 0 already. `what` names the entry in the log lines.
std::size_t drop_reference(std::atomic<std::size_t>& count, std::string_view what,
                           const SubscriptionRef& ref) {
  // The count is unsigned, so subtracting from 0 wraps to the largest value; the add below brings
  // it back to 0. A caller reads a result of 1 as the last reference: with a count of 3 the log
  // shows 3 -> 2 and 3 is returned.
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

}  // namespace detail

using detail::drop_reference;
using detail::kTarget;

std::size_t SubscriptionHub::KeyHash::operator()(const Key& k) const {
  const std::size_t a = std::hash<std::string>{}(k.first);
  // The second hash is mixed with shifted bits of the first, so the order of device and path
  // matters and two equal strings do not cancel out to 0 as a plain xor would.
  return a ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

base::SharedRuntime& hub_runtime() {
  // Leaked: hub tasks may run until the process ends. At least two workers:
  // a glove's IK solve holds one for its whole duration.
  static constinit base::SharedRuntime runtime([] {
    // `hardware_concurrency` may return 0 when the number is unknown; the maximum covers that too:
    // 0 or 1 gives 2 workers, 8 gives 8.
    return base::Runtime::multi_thread(
        "subscription-hub", std::max<std::size_t>(2, std::thread::hardware_concurrency()));
  });
  return runtime;
}

std::shared_ptr<SubscriptionHub> SubscriptionHub::global() {
  // Leaked: handles and tasks may outlive static destruction.
  static auto* hub = new std::shared_ptr<SubscriptionHub>(create());
  return *hub;
}

std::shared_ptr<SubscriptionHub> SubscriptionHub::create() {
  // The constructor is private, which `make_shared` cannot reach. The hub must be owned by a
  // shared pointer for `shared_from_this` to work.
  return std::shared_ptr<SubscriptionHub>(new SubscriptionHub());
}

SubscriptionHub::~SubscriptionHub() {
  // Every handler is stopped before any member is destroyed, so none still sends into an entry
  // that is going away. No lock is needed: the last owner is gone, and ends still queued fail to
  // lock their weak pointer.
  for (auto& [key, e] : virtual_) e->stop();
}

// --- Registry ------------------------------------------------------------------

void SubscriptionHub::register_device(std::string_view name, std::uint8_t kind_code,
                                      std::shared_ptr<SdkParamStore> store) {
  HubDeviceEntry entry;
  entry.param_store = std::move(store);
  entry.kind_code = kind_code;
  std::optional<HubDeviceEntry> old;  // dropped outside the lock
  // Declared after `old`, so it is destroyed first: the lock is released before the replaced entry
  // drops its store and connection, whose destructors then cannot run under it.
  std::unique_lock lock(registry_mutex_);
  auto [it, inserted] = registry_.try_emplace(std::string(name));
  if (!inserted) old.emplace(std::move(it->second));
  it->second = std::move(entry);
}

// Works on any one field of the entry through a member pointer. The setters pass their own
// by-value parameter, so what was swapped out lives until the setter returns, after the lock is
// gone. For an unknown name `value` is left as it was.
template <class Field>
void SubscriptionHub::swap_into_entry(std::string_view what, std::string_view name,
                                      Field HubDeviceEntry::*field, Field& value) {
  std::unique_lock lock(registry_mutex_);
  auto it = registry_.find(std::string(name));
  if (it == registry_.end()) {
    // Released first so that logging does not hold up other users of the registry.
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
  // Has to come first: the three setters below only warn and do nothing for a name that is not
  // registered. Each step takes the lock anew, so a reader in between can see the entry with no
  // device or with empty sets.
  register_device(name, kind_code, std::move(store));
  set_device(name, device);
  std::unordered_set<std::string> topics;
  for (const auto& e : device->resource_list()) {
    // A mask test, so a resource that allows more than subscribing counts as well. These paths are
    // a subset of the full set built below.
    if ((e.access & client::access::kSubscribe) != 0) topics.insert(e.path);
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
  // The map is unordered: when several devices offer such a row, which one's row is returned is
  // unspecified.
  for (const auto& [name, entry] : registry_) {
    for (const auto& row : virtual_resources_for_kind(entry.kind_code)) {
      if (row.name == resource && row.global) return &row;
    }
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::shared_ptr<SdkParamStore>>> SubscriptionHub::param_stores()
    const {
  std::vector<std::pair<std::string, std::shared_ptr<SdkParamStore>>> out;
  std::shared_lock lock(registry_mutex_);
  for (const auto& [name, entry] : registry_) {
    // Devices registered without a store are left out. The shared pointers are copied, so the
    // caller can use the stores after the lock is released, even if a device is unregistered
    // meanwhile.
    if (entry.param_store) out.emplace_back(name, entry.param_store);
  }
  return out;
}

// --- Release ----------------------------------------------------------------------

void SubscriptionHub::release(const SubscriptionRef& ref) {
  // Global entries live in the same map as virtual ones, under the reserved device name, so both
  // take the same path.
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

namespace {

// Takes the entries of `device` made on `only` (none: every one) out of
// `map` (keyed by device and path; its write lock held), each shown to
// `taken` with its path before it goes.
template <class Map, class Taken>
std::vector<typename Map::mapped_type> take_device_entries(Map& map, const std::string& device,
                                                           const client::DeviceEntry* only,
                                                           Taken taken) {
  std::vector<typename Map::mapped_type> out;
  for (auto it = map.begin(); it != map.end();) {
    // The hash covers device and path together, so finding one device's entries means walking the
    // whole map. With `only` given, an entry whose own connection has expired compares as null and
    // is kept.
    if (it->first.first != device || (only && !detail::made_on(it->second->connection, only))) {
      ++it;
      continue;
    }
    // Must come before the move and the erase: the path lives in the map node and the entry behind
    // the pointer that is moved out.
    taken(it->first.second, *it->second);
    out.push_back(std::move(it->second));
    it = map.erase(it);
  }
  return out;
}

}  // namespace

void SubscriptionHub::unregister_device(std::string_view name, const client::DeviceEntry* only) {
  const std::string device(name);
  {
    std::optional<HubDeviceEntry> gone;
    std::unique_lock lock(registry_mutex_);
    auto it = registry_.find(device);
    // With `only` given, an entry whose device was replaced by a newer connection, or not set yet,
    // stays registered.
    if (it != registry_.end() && (!only || it->second.device.get() == only)) {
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
    gone_shared =
        take_device_entries(shared_, device, only, [&](const auto& path, const auto& entry) {
          KIVO_DEBUG(
              kTarget,
              "unregister_device: aborted stale subscription for '{}' on '{}' (stream_id={})", path,
              device, entry.stream_id);
        });
  }
  std::vector<std::unique_ptr<VirtualEntry>> gone_virtual;
  {
    std::unique_lock lock(virtual_mutex_);
    gone_virtual = take_device_entries(virtual_, device, only, [&](const auto& path, const auto&) {
      KIVO_DEBUG(kTarget, "unregister_device: aborted stale virtual subscription for '{}' on '{}'",
                 path, device);
    });
  }
  // Stopping happens with no hub lock held, because a handler may be busy on another thread. The
  // vectors are then destroyed in reverse order, virtual entries before the shared streams that
  // fed them.
  for (auto& e : gone_virtual) e->stop();
}

// --- Listings ----------------------------------------------------------------------

bool dependency_available(std::string_view name,
                          const std::unordered_set<std::string>& real_resources,
                          std::span<const VirtualResourceDescriptor> table,
                          std::set<std::string>& visited) {
  const std::string n(name);
  // Returns without erasing, since the name belongs to a caller further up the chain. If A needs B
  // and B needs A, the second visit to A fails here, which makes B and then A unavailable.
  if (!visited.insert(n).second) return false;
  bool ok = false;
  // A real resource settles the question before the table is looked at, so a row of the same name
  // need not have its own dependencies met.
  if (real_resources.contains(n)) {
    ok = true;
  } else {
    const auto it = std::ranges::find(table, name, &VirtualResourceDescriptor::name);
    if (it != table.end()) {
      // A row without dependencies is available, as `all_of` over nothing is true.
      ok = std::ranges::all_of(it->dependencies, [&](std::string_view dep) {
        return dependency_available(dep, real_resources, table, visited);
      });
    }
  }
  // Only the current chain may stay in `visited`. If A needs B and C, and both need D, leaving D
  // behind after B would make C look like a cycle.
  visited.erase(n);
  return ok;
}

namespace {

// A real entry hides a row only with the same path, subscribe access and the same nonzero id: a
// real id of 7 hides a row with 7, but not one with 9. The `requires` test picks the id field, as
// TopicInfo and ResolvedResource name it differently.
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
    const bool sub = (e.access & client::access::kSubscribe) != 0;
    const bool pub = (e.access & client::access::kPublish) != 0;
    // Resources that can neither be subscribed nor published are not topics, and internal ones are
    // not listed. Being absent from `real`, they cannot shadow a row either.
    if ((sub || pub) && !e.internal) {
      real.push_back({e.path, e.schema_type_id, sub, pub, false, e.payload_format});
    }
  }
  const auto rows = offered_rows(
      name, "available_virtual_topics",
      [](const VirtualResourceDescriptor& row) { return supports_sub(row.methods); },
      [](const VirtualResourceDescriptor& row, const std::unordered_set<std::string>& resources) {
        std::vector<std::string_view> deps(row.dependencies.begin(), row.dependencies.end());
        KIVO_DEBUG(kTarget,
                   "virtual topic '{}' unavailable: dependency check failed (deps={}, real={})",
                   row.name, base::debug_list(deps), base::debug_list(resources));
      });
  for (const auto* row : rows) {
    // `real` grows in this loop, so a later row that repeats the name and nonzero id of one
    // already added is skipped too.
    if (shadows(real, row->name, row->schema_id)) continue;
    real.push_back(
        {std::string(row->name), row->schema_id, true, supports_pub(row->methods), row->global, 0});
  }
  return real;
}

std::vector<resource::ResolvedResource> SubscriptionHub::available_virtual_resources(
    std::string_view name, const client::DeviceEntry& client, bool include_admin_only,
    bool include_internal) const {
  std::vector<resource::ResolvedResource> real;
  for (const auto& e : client.resource_list()) {
    // The two flags act on different halves: this one on the connection's real resources,
    // `include_internal` on the table rows. A real resource skipped here no longer shadows a row.
    if (e.internal && !include_admin_only) continue;
    // Straight from the entry: a lookup by its own path misses when it starts with '/'.
    real.push_back(resource::resolved(e));
  }
  for (auto& v : available_virtual_rows(name, include_internal)) {
    if (!shadows(real, v.path, v.type_id)) real.push_back(std::move(v));
  }
  return real;
}

std::vector<resource::ResolvedResource> SubscriptionHub::available_virtual_rows(
    std::string_view name, bool include_internal) const {
  std::vector<resource::ResolvedResource> virt;
  // No `unmet` callback is passed, so rows with missing dependencies are left out without a log
  // line.
  const auto rows = offered_rows(
      name, "available_virtual_resources",
      [&](const VirtualResourceDescriptor& row) { return include_internal || !row.internal; });
  for (const auto* row : rows) {
    virt.push_back({std::string(row->name), row->schema_id, supports_get(row->methods),
                    supports_set(row->methods), supports_sub(row->methods),
                    supports_pub(row->methods),
                    supports_method(row->methods, ResourceMethod::Action), 0});
  }
  return virt;
}

std::vector<const VirtualResourceDescriptor*> SubscriptionHub::offered_rows(
    std::string_view name, std::string_view who, const RowFilter& wanted,
    const UnmetRow& unmet) const {
  std::vector<const VirtualResourceDescriptor*> out;
  std::shared_lock lock(registry_mutex_);
  auto it = registry_.find(std::string(name));
  if (it == registry_.end()) {
    lock.unlock();
    KIVO_WARN(kTarget, "{}: device '{}' not registered", who, name);
    return out;
  }
  const auto& resources = it->second.real_resources;
  const auto table = virtual_resources_for_kind(it->second.kind_code);
  for (const auto& row : table) {
    if (!wanted(row)) continue;
    const bool ok = std::ranges::all_of(row.dependencies, [&](std::string_view dep) {
      // Each dependency starts with a fresh set that does not hold the row's own name. A cycle
      // through the row is still found one step later: for A needing B and B needing A, the walk
      // goes B, A, then B again and fails.
      std::set<std::string> visited;
      return dependency_available(dep, resources, table, visited);
    });
    if (ok) {
      out.push_back(&row);
    } else if (unmet) {
      // Both callbacks run while the registry lock is held, so they must not call hub methods that
      // take it. `resources` refers into the entry and is valid only during the call.
      unmet(row, resources);
    }
  }
  return out;
}

// --- Inspection ----------------------------------------------------------------------

template <class Read>
std::optional<std::size_t> SubscriptionHub::inspect(EntryKind kind, std::string_view device_name,
                                                    std::string_view path, Read read) const {
  // For a global entry the caller's device name is ignored and the reserved name is used, matching
  // how such entries are keyed.
  const Key key{kind == EntryKind::Global ? std::string(kGlobalDevice) : std::string(device_name),
                std::string(path)};
  if (kind == EntryKind::Shared) {
    std::shared_lock lock(shared_mutex_);
    auto it = shared_.find(key);
    if (it == shared_.end()) return std::nullopt;
    // The entry is owned by the map, so it is read before the lock goes; only the number leaves.
    return read(*it->second);
  }
  std::shared_lock lock(virtual_mutex_);
  auto it = virtual_.find(key);
  if (it == virtual_.end()) return std::nullopt;
  return read(*it->second);
}

std::optional<std::size_t> SubscriptionHub::ref_count(EntryKind kind, std::string_view device_name,
                                                      std::string_view path) const {
  // The generic lambda serves both entry types. The count is a snapshot that other threads may
  // change at once, so it should not decide whether an entry can be removed.
  return inspect(kind, device_name, path,
                 [](const auto& entry) -> std::size_t { return entry.ref_count->load(); });
}

std::optional<std::size_t> SubscriptionHub::receiver_count(EntryKind kind,
                                                           std::string_view device_name,
                                                           std::string_view path) const {
  return inspect(kind, device_name, path,
                 [](const auto& entry) { return entry.sender.receiver_count(); });
}

}  // namespace kivo::sdk::hub
