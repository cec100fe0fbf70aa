#pragma once

#include <atomic>
#include <mutex>

#include "sdk/hub/handler.hpp"

/// A handler for injected tables: forwards its primary stream frame by frame
/// and records its calls and the dependency values it was given.
namespace kivo::sdk::hub::testing {

inline std::atomic<int> g_relay_calls{0};
inline std::mutex g_relay_mutex;
inline DependencyValues g_relay_values;

inline asio::awaitable<void> relay(HubReceiver in, HubSender out) {
  for (;;) {
    auto item = co_await in.recv();
    if (!item) {
      if (item.error().kind() == base::ChannelErrorKind::Lagged) continue;
      co_return;
    }
    if (!out.send(std::move(*item))) co_return;
  }
}

inline SdkResult<HubReceiver> relay_factory(HubReceiver primary, std::shared_ptr<SdkParamStore>,
                                            DependencyValues values, base::Runtime& runtime) {
  ++g_relay_calls;
  {
    std::lock_guard lock(g_relay_mutex);
    g_relay_values = std::move(values);
  }
  auto [tx, rx] = base::broadcast::channel<HubFrame>(kHandlerChannelCapacity);
  (void)runtime.spawn(relay(std::move(primary), std::move(tx)));
  return SdkResult<HubReceiver>(std::move(rx));
}

inline int relay_calls() { return g_relay_calls.load(); }
inline DependencyValues relay_values() {
  std::lock_guard lock(g_relay_mutex);
  return g_relay_values;
}
inline void reset_relay() {
  g_relay_calls = 0;
  std::lock_guard lock(g_relay_mutex);
  g_relay_values.clear();
}

}  // namespace kivo::sdk::hub::testing
