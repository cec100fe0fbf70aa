#pragma once

#include <atomic>
#include <mutex>

#include "sdk/hub/handler.hpp"

/// A handler for injected tables: forwards its first input frame by frame
/// and records its calls and the dependency values it was given.
namespace kivo::sdk::hub::testing {

inline std::atomic<int> g_relay_calls{0};
inline std::mutex g_relay_mutex;
inline DependencyValues g_relay_values;

/// Passes its first input's values on as they are.
class Relay final : public Handler {
 public:
  void on_value(std::size_t input, const HubFrame& value, HandlerOutput& out) override {
    if (input == 0) out.publish(value);
  }
};

inline SdkResult<std::unique_ptr<Handler>> relay_factory(std::shared_ptr<SdkParamStore>,
                                                         DependencyValues values) {
  ++g_relay_calls;
  {
    std::lock_guard lock(g_relay_mutex);
    g_relay_values = std::move(values);
  }
  return std::make_unique<Relay>();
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
