#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sdk/executor/execute_value.hpp"

/// Reading the diagnostic metrics back out of a calibration feedback record.
namespace kivo::sdk::families::glove::calibrate {

/// One element of `diag_metrics_json`. A field is absent when the element
/// lacks its key, holds another JSON kind there, or is no object; a number
/// beyond the finite double range counts as absent.
struct DiagnosticMetric {
  std::optional<std::string> label;
  std::optional<std::string> finger;
  std::optional<std::string> finger_b;
  std::optional<double> value;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> error;
  std::optional<std::string> unit;
  std::optional<std::string> hint;
  /// Which of the nine keys the element holds, whatever their values.
  std::set<std::string, std::less<>> keys;

  bool operator==(const DiagnosticMetric&) const = default;
};

/// The hints of the metrics whose error is above 0.0001 and whose hint is
/// not empty, in order (repeats kept).
std::vector<std::string> metric_hints(std::span<const DiagnosticMetric> metrics);

/// What a feedback record carries for a user interface.
struct FeedbackMetrics {
  std::vector<DiagnosticMetric> metrics;
  std::vector<std::string> hints;
};

/// The metrics and hints of a record's `diag_metrics_json`: none when the
/// field is absent, and none with the warning "Failed to parse calibrate
/// diagnostic metrics" when it is no JSON array. An empty array gives empty
/// lists.
std::optional<FeedbackMetrics> feedback_metrics(const executor::ExecuteFeedback& record);

}  // namespace kivo::sdk::families::glove::calibrate
