#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "client/stream/device_stream.hpp"
#include "sdk/hub/hub.hpp"

/// The hub's tasks, run on the hub runtime. They hold the hub weakly and no
/// hub lock while they wait.
namespace kivo::sdk::hub {

/// Copies a device stream's frames into the shared channel of `key`. Goes on
/// after a lag; when the stream ends it removes the entry `id`, so
/// subscribers drain and then see the channel closed.
asio::awaitable<void> stream_pump_task(std::weak_ptr<SubscriptionHub> hub,
                                       SubscriptionHub::Key key, std::uint64_t id,
                                       client::stream::DeviceStream stream, HubSender output);

/// Copies a handler's output into the shared channel of `key`. Stops when
/// the channel has no receiver left; when the handler ends it removes the
/// entry `id` as a release at zero would. The typed form traces failed sends.
asio::awaitable<void> virtual_forward_task(std::weak_ptr<SubscriptionHub> hub,
                                           SubscriptionHub::Key key, std::uint64_t id,
                                           std::string resource, HubReceiver input,
                                           HubSender output, bool typed);

/// Copies one device's frames of a global resource into the merged channel;
/// the last source to close removes the global entry `id`.
asio::awaitable<void> global_merge_forwarder(std::weak_ptr<SubscriptionHub> hub,
                                             SubscriptionHub::Key key, std::uint64_t id,
                                             std::string device_name, HubReceiver input,
                                             HubSender output,
                                             std::shared_ptr<std::atomic<std::size_t>> open_sources);

/// Holds the merged channel's sender while it has receivers, checking once a
/// second.
asio::awaitable<void> global_monitor_task(std::string resource, HubSender output);

}  // namespace kivo::sdk::hub
