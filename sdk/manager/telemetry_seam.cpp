/*
 * Passes each event to telemetry and then to one process-wide observer, which is swapped and
 * copied under a mutex.
 */
#include "sdk/manager/telemetry_seam.hpp"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "sdk/telemetry/telemetry.hpp"

namespace kivo::sdk::manager {
namespace {

std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}
TelemetryObserver& current_observer() {
  static TelemetryObserver observer;
  return observer;
}

}  // namespace

TelemetryObserver set_telemetry_observer(TelemetryObserver observer) {
  std::lock_guard lock(observer_mutex());
  return std::exchange(current_observer(), std::move(observer));
}

void capture_telemetry(std::string_view event, const nlohmann::ordered_json& properties) {
  telemetry::capture(event, properties);
  TelemetryObserver observer;
  {
    std::lock_guard lock(observer_mutex());
    // The copy stays callable when another thread swaps the observer meanwhile, so a replaced
    // observer may still see a late event.
    observer = current_observer();
  }
  // Called outside the lock: an observer may take its own locks.
  if (observer) observer(event, properties);
}

}  // namespace kivo::sdk::manager
