#pragma once

// What the hub's maps hold, and the helpers their sources share: private to
// sdk/hub's sources (hub.cpp: registry, listings; hub_shared.cpp: the shared
// real streams; hub_virtual.cpp: virtual and global resources).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/stream/device_stream.hpp"
#include "sdk/hub/hub.hpp"
#include "sdk/hub/runner.hpp"

namespace kivo::sdk::hub {

namespace detail {

inline constexpr std::string_view kTarget = "kivo_sdk::subscription_hub";

using Counter = std::shared_ptr<std::atomic<std::size_t>>;

/// A fresh entry id: tells a recreated entry from the one an end was posted for.
std::uint64_t next_id();

inline Counter new_counter() { return std::make_shared<std::atomic<std::size_t>>(1); }

/// Makes the hub runtime before an entry whose end `post_end` posts there:
/// a runtime the system refuses is the subscribe's error.
SdkResult<void> make_hub_runtime();

/// Runs `ended(key, id)` of the hub on its runtime: a source that ends does
/// so on a thread that may hold its channel, never the hub's locks.
void post_end(std::weak_ptr<SubscriptionHub> hub,
              void (SubscriptionHub::*ended)(const SubscriptionHub::Key&, std::uint64_t),
              SubscriptionHub::Key key, std::uint64_t id);

/// Takes one reference off `count`: the count before, or 0 (with a WARN)
/// when it was 0 already. `what` names the entry in the log lines.
std::size_t drop_reference(std::atomic<std::size_t>& count, std::string_view what,
                           const SubscriptionRef& ref);

/// The connection an entry is made on, held weakly: one that is gone is no
/// connection alive, whatever address a later one takes.
using Connection = std::weak_ptr<const client::DeviceEntry>;

/// Whether an entry of `made` was made on `connection`, which the caller
/// holds alive.
inline bool made_on(const Connection& made, const client::DeviceEntry* connection) {
  return made.lock().get() == connection;
}

}  // namespace detail

struct SubscriptionHub::SharedEntry {
  HubSender sender;
  /// Feeds `sender` on the device's receiving thread; dropping it cancels
  /// the device stream.
  std::optional<client::stream::DeviceStream> stream;
  detail::Counter ref_count;
  std::uint16_t stream_id = 0;
  std::uint64_t id = 0;
  /// Reused and unregistered only for this connection.
  detail::Connection connection;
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
  detail::Counter ref_count;
  std::uint64_t id = 0;
  /// What creation subscribed for this entry, given back in order.
  std::vector<SubscriptionRef> subscribed;
  /// A device's entry: reused and unregistered only for this connection.
  detail::Connection connection;

  /// Stops what feeds the entry; no hub lock held.
  void stop() {
    if (runner) runner->stop();
    relays.clear();
  }
};

struct SubscriptionHub::VirtualInputs {
  /// The stream dependencies' receivers, in the row's order.
  std::vector<HubReceiver> inputs;
  /// What was subscribed for them, given back if creation fails.
  std::vector<SubscriptionRef> subscribed;
  /// The value dependencies, by name.
  DependencyValues values;
};

}  // namespace kivo::sdk::hub
