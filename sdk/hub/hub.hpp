#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "client/manager/device_entry.hpp"
#include "sdk/error/sdk_error.hpp"
#include "sdk/hub/descriptors.hpp"
#include "sdk/hub/handler.hpp"
#include "sdk/params/param_store.hpp"
#include "sdk/resource/paths.hpp"

namespace kivo::sdk::hub {

/// The device name under which merged global resources are kept.
inline constexpr std::string_view kGlobalDevice = "__global__";

/// The hub runtime: multi-thread, threads "subscription-hub", one per core
/// and at least two, never shut down. Made by the first subscription that
/// can have it: every entry's end is posted there (`made()`).
base::SharedRuntime& hub_runtime();

/// Which of the hub's maps a subscription belongs to.
enum class EntryKind : std::uint8_t { Shared, Virtual, Global };

/// What a subscription holds of the hub: the entry's map, key and id.
/// Release acts only on that very entry, so a stale reference (the entry was
/// removed and another one made under the same key) changes nothing.
struct SubscriptionRef {
  EntryKind kind = EntryKind::Shared;
  std::string device_name;  ///< "__global__" for a global entry
  std::string path;
  std::uint64_t id = 0;

  friend bool operator==(const SubscriptionRef&, const SubscriptionRef&) = default;
};

/// A successful hub subscription: one reference on an entry and a receiver
/// of its shared channel.
struct HubSubscription {
  SubscriptionRef ref;
  HubReceiver receiver;
  std::uint16_t stream_id = 0;  ///< 0 for virtual and global entries
};

/// One entry of a topic listing.
struct TopicInfo {
  std::string path;
  std::uint16_t schema_id = 0;
  bool can_sub = false;
  bool can_pub = false;
  bool is_global = false;
  std::uint8_t format = 0;

  friend bool operator==(const TopicInfo&, const TopicInfo&) = default;
};

/// A registered device as the hub knows it.
struct HubDeviceEntry {
  std::unordered_set<std::string> real_topics;     ///< paths that allow SUB
  std::unordered_set<std::string> real_resources;  ///< every capability path
  std::shared_ptr<SdkParamStore> param_store;
  std::shared_ptr<client::DeviceEntry> device;  ///< none until `set_device`
  std::uint8_t kind_code = 0;
};

/// The process-wide subscription hub: the device registry, shared real
/// streams and reference-counted virtual and global resources. Three maps,
/// each behind its own reader-writer lock, never two held at once; the
/// creation lock is taken once per creation, before any map lock.
///
/// Values travel along the declared graph on the thread that made them: a
/// device stream feeds its shared channel on the device's receiving thread,
/// and each channel feeds the handlers that depend on it as it sends
/// (`HandlerRunner`), then their channels feed theirs. A handler whose row
/// asks for a task of its own is the one thread hand-off of its chain.
/// Subscribers read the channels.
class SubscriptionHub : public std::enable_shared_from_this<SubscriptionHub> {
 public:
  /// The process-wide hub, built on first call and kept to process exit.
  static std::shared_ptr<SubscriptionHub> global();
  /// A hub of its own (tests); its tasks run on the hub runtime.
  static std::shared_ptr<SubscriptionHub> create();
  ~SubscriptionHub();
  SubscriptionHub(const SubscriptionHub&) = delete;
  SubscriptionHub& operator=(const SubscriptionHub&) = delete;

  // --- Registry ---------------------------------------------------------------

  /// Adds the device or replaces its entry (empty sets, no device);
  /// subscriptions of that name are not touched.
  void register_device(std::string_view name, std::uint8_t kind_code,
                       std::shared_ptr<SdkParamStore> store);
  void set_device(std::string_view name, std::shared_ptr<client::DeviceEntry> device);
  void set_real_topics(std::string_view name, std::unordered_set<std::string> topics);
  void set_real_resources(std::string_view name, std::unordered_set<std::string> resources);
  /// Registers a connected device in the four steps of a new SDK handle.
  void register_client(std::string_view name, std::uint8_t kind_code,
                       std::shared_ptr<SdkParamStore> store,
                       std::shared_ptr<client::DeviceEntry> device);

  /// The device's kind code; `Internal` "Device '{}' not registered" (and an
  /// ERROR line) for an unknown name.
  [[nodiscard]] SdkResult<std::uint8_t> device_routing_lookup(std::string_view name) const;
  /// The device's kind code; none for an unknown name, silently.
  std::optional<std::uint8_t> kind_code(std::string_view name) const;
  std::shared_ptr<SdkParamStore> sdk_param_store(std::string_view name) const;
  /// The first row named `resource` with the global flag, over the
  /// registered devices' tables; none when no device offers it.
  const VirtualResourceDescriptor* first_global_row(std::string_view resource) const;
  /// The registered devices' parameter stores, by device name.
  std::vector<std::pair<std::string, std::shared_ptr<SdkParamStore>>> param_stores() const;

  // --- Shared real streams ----------------------------------------------------

  /// A receiver of the shared stream of (device, topic), opening the device
  /// stream on first use.
  [[nodiscard]] SdkResult<HubSubscription> subscribe(std::string_view device_name,
                                                     std::string_view topic,
                                                     client::DeviceEntry& client);

  // --- Virtual and global resources --------------------------------------------

  /// The typed entry: creates or reuses the device's virtual resource; the
  /// caller has checked type and methods.
  [[nodiscard]] SdkResult<HubSubscription> subscribe_virtual(
      std::string_view device_name, std::string_view resource,
      const VirtualResourceDescriptor& descriptor, std::uint8_t kind_code,
      client::DeviceEntry& client);
  /// The merged stream of a global resource over every registered device
  /// that offers it.
  [[nodiscard]] SdkResult<HubSubscription> subscribe_virtual_global(std::string_view resource);

  // --- Release ----------------------------------------------------------------

  /// Gives back one reference of the entry `ref` names; tears the entry down
  /// at zero. A reference to an entry that is gone does nothing.
  void release(const SubscriptionRef& ref);
  /// Drops the device's registry entry and every shared and virtual entry
  /// keyed on its name (global entries stay). With `only`, each of these
  /// only while it was made on that connection, which the caller holds
  /// alive: a later connection of the same device keeps what it registered
  /// and subscribed.
  void unregister_device(std::string_view name, const client::DeviceEntry* only = nullptr);

  // --- Listings ---------------------------------------------------------------

  std::vector<TopicInfo> available_virtual_topics(std::string_view name,
                                                  const client::DeviceEntry& client) const;
  std::vector<resource::ResolvedResource> available_virtual_resources(
      std::string_view name, const client::DeviceEntry& client, bool include_admin_only,
      bool include_internal) const;
  /// The virtual part of `available_virtual_resources`: the rows of the
  /// device's kind whose dependencies the device offers, in table order,
  /// before any real resource shadows them.
  std::vector<resource::ResolvedResource> available_virtual_rows(std::string_view name,
                                                                 bool include_internal) const;

  // --- Inspection (tests, listings of state) ------------------------------------

  /// The reference count of the entry under the key; none when absent.
  std::optional<std::size_t> ref_count(EntryKind kind, std::string_view device_name,
                                       std::string_view path) const;
  /// Receivers currently on the shared channel of the entry; none when absent.
  std::optional<std::size_t> receiver_count(EntryKind kind, std::string_view device_name,
                                            std::string_view path) const;

  struct SharedEntry;
  struct VirtualEntry;
  struct KeyHash {
    std::size_t operator()(const std::pair<std::string, std::string>& k) const;
  };
  using Key = std::pair<std::string, std::string>;

  /// Run when an entry's device stream ended: removes the entry if it is
  /// still the one with `id`.
  void shared_stream_ended(const Key& key, std::uint64_t id);
  /// Run when an entry's handler ended, or the last device source of a
  /// global entry closed: removes the entry as a release at zero would, if
  /// it is still the one with `id`.
  void virtual_source_ended(const Key& key, std::uint64_t id);

 private:
  SubscriptionHub() = default;

  /// `read(entry)` of the entry under the key, under its map's lock; none
  /// when absent.
  template <class Read>
  std::optional<std::size_t> inspect(EntryKind kind, std::string_view device_name,
                                     std::string_view path, Read read) const;

  /// Reuses or creates a resource with a cycle check and no type or method
  /// check: a dependency of a resource being created, or a device's part of a
  /// global resource. The caller holds the creation lock.
  SdkResult<HubSubscription> untyped_inner(std::string_view device_name, std::string_view resource,
                                           client::DeviceEntry& client,
                                           std::set<std::string>& visited);
  /// Reuses or creates the entry; takes the creation lock unless `creation_held`.
  SdkResult<HubSubscription> create_virtual(const std::string& device_name,
                                            const std::string& resource,
                                            const VirtualResourceDescriptor& descriptor,
                                            client::DeviceEntry& client, bool typed,
                                            std::set<std::string>* visited, bool creation_held);
  /// The device's kind code, once every dependency of the row is one the
  /// device has; `who` names the caller in the log line.
  SdkResult<std::uint8_t> check_dependencies(const std::string& device_name,
                                             const std::string& resource,
                                             const VirtualResourceDescriptor& descriptor,
                                             std::string_view who) const;
  using RowFilter = std::function<bool(const VirtualResourceDescriptor&)>;
  using UnmetRow = std::function<void(const VirtualResourceDescriptor&,
                                      const std::unordered_set<std::string>& resources)>;
  /// The one walk of the listings: the rows of the device's kind that
  /// `wanted` keeps and whose dependencies the device offers, in table order.
  /// `unmet`, when set, is told each kept row left out, with the device's
  /// resources. An unregistered name gives none and a WARN "{who}: device
  /// '{}' not registered".
  std::vector<const VirtualResourceDescriptor*> offered_rows(std::string_view name,
                                                             std::string_view who,
                                                             const RowFilter& wanted,
                                                             const UnmetRow& unmet = {}) const;
  /// What a new virtual entry's handler starts from (hub_entries.hpp).
  struct VirtualInputs;
  /// Subscribes the row's stream dependencies and reads its value
  /// dependencies into `out`; on failure, what `out` holds is the caller's
  /// to give back.
  SdkResult<void> gather_inputs(const std::string& device_name,
                                const VirtualResourceDescriptor& descriptor, std::uint8_t kind,
                                client::DeviceEntry& client, bool typed,
                                std::set<std::string>* visited, VirtualInputs& out);
  /// The entry under `key` with one more reference, unless there is none
  /// or, given `connection`, it was made on another.
  std::optional<HubSubscription> reuse_virtual(const Key& key,
                                               const client::DeviceEntry* connection,
                                               std::string_view log_suffix) const;
  void release_shared(const SubscriptionRef& ref);
  void release_virtual(const SubscriptionRef& ref);
  /// Takes the entry at `it` out of the virtual map (whose write lock the
  /// caller holds).
  std::unique_ptr<VirtualEntry> take_virtual(
      std::unordered_map<Key, std::unique_ptr<VirtualEntry>, KeyHash>::iterator it);
  /// Stops, with no lock held, what fed a removed virtual or global entry
  /// and gives back what it held: its dependency subscriptions, or its
  /// per-device entries.
  void tear_down_virtual(std::unique_ptr<VirtualEntry> gone);
  /// Swaps `value` into the registered entry's `field`; WARNs "{what}: ..."
  /// when `name` is not registered.
  template <class Field>
  void swap_into_entry(std::string_view what, std::string_view name, Field HubDeviceEntry::*field,
                       Field& value);

  // Lock order: `creation_mutex_`, then one map lock at a time, then the
  // channels' and runners' locks (a stream tapped, a runner's inputs
  // attached, under a map lock). No hub lock is taken from a channel's
  // delivery: an end is posted to the hub runtime (`post_end`).
  mutable std::shared_mutex registry_mutex_;
  std::unordered_map<std::string, HubDeviceEntry> registry_;
  mutable std::shared_mutex shared_mutex_;
  std::unordered_map<Key, std::unique_ptr<SharedEntry>, KeyHash> shared_;
  mutable std::shared_mutex virtual_mutex_;
  std::unordered_map<Key, std::unique_ptr<VirtualEntry>, KeyHash> virtual_;
  /// Held while a virtual or global entry is created, dependencies included,
  /// so that two callers never create the same entry.
  std::mutex creation_mutex_;
};

/// Whether `name` is available on a device with the given resources: a real
/// resource, or a row of `table` whose dependencies are all available.
/// `visited` holds the chain being walked; a name met again on it is a cycle.
bool dependency_available(std::string_view name,
                          const std::unordered_set<std::string>& real_resources,
                          std::span<const VirtualResourceDescriptor> table,
                          std::set<std::string>& visited);

}  // namespace kivo::sdk::hub
