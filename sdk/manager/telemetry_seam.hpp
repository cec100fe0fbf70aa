#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

// Where the manager's telemetry events go. Until the telemetry layer is wired
// in, events go to a replaceable sink that drops them by default; tests put a
// recording sink in its place.
// TODO(#30): hand events to telemetry::capture once it exists.
namespace kivo::sdk::manager {

/// Takes one event: its name and its properties, in insertion order.
using TelemetrySink =
    std::function<void(std::string_view event, const nlohmann::ordered_json& properties)>;

/// Makes `sink` receive every event from now on (empty: the default) and
/// returns the previous one. Thread-safe.
TelemetrySink set_telemetry_sink(TelemetrySink sink);

/// Reports an event; never fails, callable from any thread.
void capture_telemetry(std::string_view event, const nlohmann::ordered_json& properties);

}  // namespace kivo::sdk::manager
