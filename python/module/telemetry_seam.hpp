#pragma once

#include <optional>
#include <string>

/// Telemetry start-up as the module performs it.
namespace kivo::python {

struct TelemetryStart {
  std::string key;
  std::string address;
  std::string source;
  std::string environment;
  /// `KIVO_TELEMETRY_DISABLE` turned telemetry off: nothing is recorded or sent.
  bool opted_out = false;

  bool operator==(const TelemetryStart&) const = default;
};

/// True when `KIVO_TELEMETRY_DISABLE` (given as its raw value, or null when
/// unset) turns telemetry off: exactly "1", or "true" in any ASCII case.
bool telemetry_disabled(const char* value);

/// The start values; key and address are empty when telemetry is off.
TelemetryStart telemetry_start_values(bool disabled);

/// Starts the process's telemetry with `values` (once per process; failures
/// are ignored) and records them.
void start_telemetry(const TelemetryStart& values);

/// What the last `start_telemetry` got, for tests.
std::optional<TelemetryStart> recorded_telemetry_start();

}  // namespace kivo::python
