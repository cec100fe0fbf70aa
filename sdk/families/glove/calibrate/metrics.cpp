/*
 * Turns the JSON text in a record's diag_metrics_json field into typed metrics and the hints worth
 * showing. feedback_metrics parses the text and passes each array element to read_metric, whose
 * readers fill the optional fields and the set of keys seen. The hints are picked from the
 * finished list, so the metrics must be read first.
 */
#include "sdk/families/glove/calibrate/metrics.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace kivo::sdk::families::glove::calibrate {

namespace {

constexpr std::string_view kTarget = "kivo_sdk::execute::feedback";

void read_text(const nlohmann::json& o, const char* key, std::optional<std::string>& out,
               std::set<std::string, std::less<>>& keys) {
  auto it = o.find(key);
  if (it == o.end()) return;
  // Recorded before the type check, so a key holding null or another kind still shows in the set
  // while out stays empty.
  keys.insert(key);
  if (it->is_string()) out = it->get<std::string>();
}

void read_number(const nlohmann::json& o, const char* key, std::optional<double>& out,
                 std::set<std::string, std::less<>>& keys) {
  auto it = o.find(key);
  if (it == o.end()) return;
  keys.insert(key);
  if (!it->is_number()) return;
  const double v = it->get<double>();
  if (std::isfinite(v)) out = v;
}

DiagnosticMetric read_metric(const nlohmann::json& e) {
  DiagnosticMetric m;
  // An element of another kind gives an empty metric instead of being dropped, so metrics keeps
  // one entry per array element.
  if (!e.is_object()) return m;
  read_text(e, "label", m.label, m.keys);
  read_text(e, "finger", m.finger, m.keys);
  read_text(e, "finger_b", m.finger_b, m.keys);
  read_number(e, "value", m.value, m.keys);
  read_number(e, "min", m.min, m.keys);
  read_number(e, "max", m.max, m.keys);
  read_number(e, "error", m.error, m.keys);
  read_text(e, "unit", m.unit, m.keys);
  read_text(e, "hint", m.hint, m.keys);
  return m;
}

}  // namespace

std::vector<std::string> metric_hints(std::span<const DiagnosticMetric> metrics) {
  std::vector<std::string> out;
  for (const auto& m : metrics) {
    if (m.error && *m.error > 0.0001 && m.hint && !m.hint->empty()) out.push_back(*m.hint);
  }
  return out;
}

std::optional<FeedbackMetrics> feedback_metrics(const executor::ExecuteFeedback& record) {
  const auto* field = record.fields.find("diag_metrics_json");
  if (!field) return std::nullopt;
  const auto text = field->as_text();
  // The false argument turns parse exceptions off: bad syntax comes back as a discarded value,
  // which the next test catches.
  const auto doc = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (!text || doc.is_discarded() || !doc.is_array()) {
    KIVO_WARN(kTarget, "Failed to parse calibrate diagnostic metrics");
    return std::nullopt;
  }
  FeedbackMetrics out;
  for (const auto& e : doc) out.metrics.push_back(read_metric(e));
  out.hints = metric_hints(out.metrics);
  return out;
}

}  // namespace kivo::sdk::families::glove::calibrate
