#pragma once

#include <string>

namespace kivo::sdk::telemetry {

/// One telemetry event as it is queued on disk: four texts, in file order.
struct CaptureEvent {
  /// Event name, such as "sdk.init".
  std::string event;
  /// The installation's anonymous identity.
  std::string distinct_id;
  /// The properties as compact JSON object text; empty when they could not be written.
  std::string properties;
  /// Capture time, UTC RFC 3339 text with the offset "+00:00".
  std::string timestamp;

  bool operator==(const CaptureEvent&) const = default;
};

}  // namespace kivo::sdk::telemetry
