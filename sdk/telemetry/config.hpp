#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/channel/mpsc.hpp"
#include "sdk/telemetry/capture_event.hpp"

namespace kivo::sdk::telemetry {

/// What the module hands telemetry at start-up.
struct TelemetryConfig {
  /// Project key of the analytics service; empty: nothing is ever uploaded.
  /// Never logged.
  std::string api_key;
  /// Base address of the analytics service (scheme and host).
  std::string host;
  /// Which product writes the queue: "sdk" or "pravel"; anything else becomes "sdk".
  std::string source = "sdk";
  /// Deployment environment label, sent with every event.
  std::string env = "production";
  /// An identity that overrides the stored one (surrounding white space removed).
  std::optional<std::string> distinct_id;
  /// The user turned telemetry off: nothing is recorded, stored or sent, and
  /// nothing under `.kivo/telemetry` is read or written.
  bool opted_out = false;
};

/// The state every capture reads; built once at start-up, never changed.
struct TelemetryHandle {
  /// False when opted out: every capture is dropped.
  bool recording = true;
  /// The installation's anonymous identity.
  std::string distinct_id;
  std::string env;
  /// A version-4 UUID, lower-case with dashes, new for every process.
  std::string session_id;
  std::filesystem::path queue_dir;
  /// The worker's event channel; absent when the worker did not start or
  /// report ready, and then captures are written by the capturing thread.
  std::optional<base::mpsc::Sender<CaptureEvent>> sender;
};

}  // namespace kivo::sdk::telemetry
