/*
 * Coroutines that carry frames through the hub: a pump from a device stream, a forwarder of a
 * handler's output, and a merger run per source of a global resource. These three loop on recv,
 * step over lags and take other receive errors as the end of the source. They report that end to
 * the hub by key and id, but say nothing to it when they stop for want of receivers. A fourth task
 * copies nothing and only keeps a sender open.
 */
#include "sdk/hub/tasks.hpp"

#include <chrono>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "base/log.hpp"

namespace kivo::sdk::hub {
namespace {
constexpr std::string_view kTarget = "kivo_sdk::subscription_hub";
}  // namespace

asio::awaitable<void> stream_pump_task(std::weak_ptr<SubscriptionHub> hub,
                                       SubscriptionHub::Key key, std::uint64_t id,
                                       client::stream::DeviceStream stream, HubSender output) {
  try {
    for (;;) {
      auto item = co_await stream.recv();
      if (item) {
        // A failed send drops the frame but does not stop the pump, so a subscriber that joins
        // later gets the frames from then on.
        if (auto sent = output.send(std::move(*item)); !sent) {
          KIVO_TRACE(kTarget, "Subscription '{}': send failed (no receivers): {}", key.second,
                     sent.error().message());
        }
        continue;
      }
      // One burst must not silence the topic: a lag only loses frames.
      if (item.error().kind() == client::ClientError::Kind::Lagged) continue;
      break;
    }
  } catch (const asio::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    // Aborted as the device leaves the hub: what it sent before still
    // reaches the subscribers, who then read the end.
    for (;;) {
      // co_await is not allowed in a catch handler, so the drain polls; the first error other than
      // a lag ends it.
      auto item = stream.try_recv();
      if (item) {
        (void)output.send(std::move(*item));
      } else if (item.error().kind() != client::ClientError::Kind::Lagged) {
        break;
      }
    }
    // The abort still ends the task as an exception, so this path skips shared_stream_ended.
    throw;
  }
  KIVO_DEBUG(kTarget, "Subscription ended for topic: {}", key.second);
  if (auto h = hub.lock()) h->shared_stream_ended(key, id);
}

asio::awaitable<void> virtual_forward_task(std::weak_ptr<SubscriptionHub> hub,
                                           SubscriptionHub::Key key, std::uint64_t id,
                                           std::string resource, HubReceiver input,
                                           HubSender output, bool typed) {
  for (;;) {
    // Checked between items only: if the last receiver leaves while recv is pending, the task
    // notices after the next item or lag.
    if (output.receiver_count() == 0) {
      KIVO_DEBUG(kTarget, "Virtual subscription '{}': no receivers, stopping forwarder", resource);
      co_return;
    }
    auto item = co_await input.recv();
    if (item) {
      // `typed` gates only the trace; whether to stop is decided by the count above.
      if (auto sent = output.send(std::move(*item)); !sent && typed) {
        KIVO_TRACE(kTarget, "Virtual subscription '{}': send failed (no receivers): {}", resource,
                   sent.error().message());
      }
      continue;
    }
    if (item.error().kind() == base::ChannelErrorKind::Lagged) {
      KIVO_WARN(kTarget, "Virtual subscription '{}' lagged {} messages", resource,
                item.error().lagged());
      continue;
    }
    break;
  }
  KIVO_DEBUG(kTarget, "Virtual subscription '{}': handler closed", resource);
  if (auto h = hub.lock()) h->virtual_source_ended(key, id);
}

asio::awaitable<void> global_merge_forwarder(std::weak_ptr<SubscriptionHub> hub,
                                             SubscriptionHub::Key key, std::uint64_t id,
                                             std::string device_name, HubReceiver input,
                                             HubSender output,
                                             std::shared_ptr<std::atomic<std::size_t>> open_sources) {
  // Refers into the coroutine's own copy of `key`, which lives as long as its frame.
  const std::string& resource = key.second;
  for (;;) {
    auto item = co_await input.recv();
    if (item) {
      // Unlike in the pump, one failed send ends the task. It leaves open_sources as it was, so
      // the remaining sources cannot bring the count to zero.
      if (!output.send(std::move(*item))) {
        KIVO_DEBUG(kTarget, "Global merge forwarder for '{}' from device '{}': no receivers, stopping",
                   resource, device_name);
        co_return;
      }
      continue;
    }
    if (item.error().kind() == base::ChannelErrorKind::Lagged) {
      KIVO_WARN(kTarget, "Global merge forwarder for '{}' from device '{}': lagged {} messages",
                resource, device_name, item.error().lagged());
      continue;
    }
    break;
  }
  KIVO_DEBUG(kTarget, "Global merge forwarder for '{}' from device '{}': source closed", resource,
             device_name);
  // fetch_sub returns the count before the decrement: three closing sources see 3, 2 and 1, and
  // the one that sees 1 reports the end. The counter must start at the number of forwarders
  // sharing it.
  if (open_sources->fetch_sub(1) == 1) {
    if (auto h = hub.lock()) h->virtual_source_ended(key, id);
  }
}

asio::awaitable<void> global_monitor_task(std::string resource, HubSender output) {
  for (;;) {
    // Sleeping first gives a new channel a second to gain a receiver. If the last one leaves 2.3 s
    // in, the check at about 3 s ends the task.
    co_await base::sleep_for(std::chrono::seconds(1));
    if (output.receiver_count() == 0) {
      KIVO_DEBUG(kTarget, "Global virtual subscription '{}': no receivers, stopping monitor",
                 resource);
      co_return;
    }
  }
}

}  // namespace kivo::sdk::hub
