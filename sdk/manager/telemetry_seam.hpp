#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The manager's telemetry events: handed to telemetry, and to an observer
// that tests install to see them as they were built.
namespace kivo::sdk::manager {

/// Sees one event: its name and its properties, in insertion order.
using TelemetryObserver =
    std::function<void(std::string_view event, const nlohmann::ordered_json& properties)>;

/// Test aid: `observer` sees every event from now on (empty: none does);
/// returns the previous one. Thread-safe.
TelemetryObserver set_telemetry_observer(TelemetryObserver observer);

/// Reports an event to telemetry (`telemetry::capture`, which drops it while
/// telemetry is off) and to the observer; never fails, callable from any
/// thread.
void capture_telemetry(std::string_view event, const nlohmann::ordered_json& properties);

}  // namespace kivo::sdk::manager
