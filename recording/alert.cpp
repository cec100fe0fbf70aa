#include "recording/alert.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "recording/clock.hpp"

namespace kivo::recording {

std::vector<AlertRule> AlertEvaluator::default_rules() {
  std::vector<AlertRule> rules;
  for (auto [metric, threshold] : {std::pair{"frame_drop_rate", 0.05},
                                   std::pair{"sync_offset_ms", 10.0},
                                   std::pair{"frame_jitter_us", 5000.0}}) {
    AlertRule rule;
    rule.metric = metric;
    rule.threshold = threshold;
    rules.push_back(std::move(rule));
  }
  return rules;
}

void AlertEvaluator::evaluate(const std::vector<NamedValue>& values, std::uint64_t now_ns) {
  for (auto& rule : rules_) {
    double value = 0.0;
    for (auto& v : values) {
      if (v.name == rule.metric) {
        value = v.value;
        break;
      }
    }
    if (!(value > rule.threshold)) {
      rule.breach_since_ns.reset();
      continue;
    }
    if (!rule.breach_since_ns) {
      rule.breach_since_ns = now_ns;
      continue;
    }
    if (sat_sub(now_ns, *rule.breach_since_ns) < rule.sustain_ns) continue;
    if (rule.last_fired_ns && sat_sub(now_ns, *rule.last_fired_ns) < rule.cooldown_ns) continue;
    fire(RecordingAlert{rule.metric, value, rule.threshold,
                        fmt::format("{} = {:.4f} exceeded threshold {:.4f}", rule.metric, value,
                                    rule.threshold)});
    rule.last_fired_ns = now_ns;
  }
}

void AlertEvaluator::fire(const RecordingAlert& alert) {
  ++alerts_fired_;
  // Nobody subscribed to the alerts: nothing failed, the alert is only counted.
  if (!send_ || !send_(alert)) {
    KIVO_DEBUG("kivo_recording::alert", "Recording alert with no subscriber, counted only: metric={}",
               alert.metric);
  }
}

}  // namespace kivo::recording
