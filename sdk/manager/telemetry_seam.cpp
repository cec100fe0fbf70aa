#include "sdk/manager/telemetry_seam.hpp"

#include <mutex>
#include <utility>

namespace kivo::sdk::manager {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
TelemetrySink& current_sink() {
  static TelemetrySink sink;
  return sink;
}

}  // namespace

TelemetrySink set_telemetry_sink(TelemetrySink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

void capture_telemetry(std::string_view event, const nlohmann::ordered_json& properties) {
  TelemetrySink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  // Called outside the lock: a sink may take its own locks.
  if (sink) sink(event, properties);
}

}  // namespace kivo::sdk::manager
