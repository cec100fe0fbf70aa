#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::recording {

/// Metric of the alert sent once when the file can no longer be written
/// (value 1, threshold 0, the error's text as message).
inline constexpr std::string_view kWriteErrorMetric = "write_error";

/// One alert, sent on the recording's alert channel.
struct RecordingAlert {
  std::string metric;
  double current_value = 0.0;
  double threshold = 0.0;
  std::string message;
};

/// A quality figure watched against a threshold.
struct AlertRule {
  std::string metric;
  double threshold = 0.0;
  std::uint64_t sustain_ns = 1'000'000'000;
  std::uint64_t cooldown_ns = 30'000'000'000;
  std::optional<std::uint64_t> breach_since_ns;
  std::optional<std::uint64_t> last_fired_ns;
};

/// One named figure handed to the evaluator.
struct NamedValue {
  std::string_view name;
  double value;
};

/// Evaluates the rules of a recording. `send` delivers an alert and returns
/// false when the alert channel has no receiver.
class AlertEvaluator {
 public:
  using Send = std::function<bool(const RecordingAlert&)>;
  AlertEvaluator(std::vector<AlertRule> rules, Send send)
      : rules_(std::move(rules)), send_(std::move(send)) {}

  /// The three rules a recording starts with.
  static std::vector<AlertRule> default_rules();

  void evaluate(const std::vector<NamedValue>& values, std::uint64_t now_ns);
  /// Sends one alert and counts it; with no receiver it is logged and dropped.
  void fire(const RecordingAlert& alert);
  std::uint32_t alerts_fired() const { return alerts_fired_; }
  const std::vector<AlertRule>& rules() const { return rules_; }

 private:
  std::vector<AlertRule> rules_;
  Send send_;
  std::uint32_t alerts_fired_ = 0;
};

}  // namespace kivo::recording
