#include "python/module/telemetry_seam.hpp"

#include <mutex>
#include <string_view>

#include "python/build_settings.hpp"
#include "sdk/telemetry/telemetry.hpp"

namespace kivo::python {
namespace {

std::mutex g_mutex;
std::optional<TelemetryStart>* g_recorded = new std::optional<TelemetryStart>();

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

bool telemetry_disabled(const char* value) {
  if (value == nullptr) return false;
  std::string_view v(value);
  if (!valid_utf8(v)) return false;
  if (v == "1") return true;
  if (v.size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

TelemetryStart telemetry_start_values(bool disabled) {
  if (disabled) return {"", "", "sdk", "production", true};
  return {std::string(kAnalyticsKey), std::string(kAnalyticsAddress), "sdk", "production", false};
}

void start_telemetry(const TelemetryStart& values) {
  {
    std::lock_guard lock(g_mutex);
    *g_recorded = values;
  }
  sdk::telemetry::TelemetryConfig config;
  config.api_key = values.key;
  config.host = values.address;
  config.source = values.source;
  config.env = values.environment;
  config.opted_out = values.opted_out;
  try {
    sdk::telemetry::init(config);
  } catch (...) {
    // Telemetry never stops the module from loading.
  }
}

std::optional<TelemetryStart> recorded_telemetry_start() {
  std::lock_guard lock(g_mutex);
  return *g_recorded;
}

}  // namespace kivo::python
