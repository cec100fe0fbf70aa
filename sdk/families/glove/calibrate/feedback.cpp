/*
 * Measures a frame against a pose's constraints and adds the result to an execution report.
 * pose_feedback visits each constraint, and the visitor writes flat fields straight into the
 * report while gathering Metric entries on the side. Those entries are then serialised by hand
 * into one JSON array. Flat fields give a quick single reading, whereas the array keeps an entry
 * per finger and angle.
 */
#include "sdk/families/glove/calibrate/feedback.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/num_text.hpp"
#include "core/payload/json_writer.hpp"

namespace kivo::sdk::families::glove::calibrate {

namespace {

// The views do not own their text. A Metric lives only within one pose_feedback call, and whatever
// text it points to has to last that long.
struct Metric {
  std::string_view label;
  std::string_view finger;
  std::optional<std::string_view> finger_b;
  float value = 0.0F;
  // Empty for a limit with only an upper bound; write_metric then leaves the key out.
  std::optional<float> min;
  float max = 0.0F;
  float error = 0.0F;
  std::string_view unit;
  std::string_view hint;
};

// Distance to the nearest bound, never negative, with both bounds counting as inside. For 10 to
// 20, a value of 5 gives 5, 23 gives 3 and 20 gives 0.
float range_error(float v, float min, float max) {
  if (v < min) return min - v;
  if (v > max) return v - max;
  return 0.0F;
}

/// The below-range hint when the value is under `min`, else the above-range one.
std::string_view hint_for(float v, float min, float error, std::string_view below,
                          std::string_view above) {
  // Comparing a float exactly is sound here because range_error returns a literal 0 for a value
  // inside the range.
  if (error == 0.0F) return {};
  return v < min ? below : above;
}

/// Field `name` = v, and with a range its "_min", "_max" and "_error".
void ranged_fields(executor::ExecuteFeedback& report, std::string_view name, float v,
                   const std::optional<Range>& range) {
  // The value is reported even without a range. With one, "diag_roll" is joined by
  // "diag_roll_min", "diag_roll_max" and "diag_roll_error".
  report.with_f32(std::string(name), v);
  if (!range) return;
  report.with_f32(fmt::format("{}_min", name), range->min);
  report.with_f32(fmt::format("{}_max", name), range->max);
  report.with_f32(fmt::format("{}_error", name), range_error(v, range->min, range->max));
}

struct AngleNames {
  std::string_view field;
  std::string_view label;
  std::string_view below;
  std::string_view above;
};

void angle_metric(std::vector<Metric>& out, const AngleNames& names, float v,
                  const std::optional<Range>& range, std::string_view finger,
                  std::optional<std::string_view> finger_b) {
  // An angle without a range has nothing to be judged against, so it yields no metric, though its
  // flat field may still be reported.
  if (!range) return;
  const float error = range_error(v, range->min, range->max);
  out.push_back(Metric{names.label, finger, finger_b, v, range->min, range->max, error, "deg",
                       hint_for(v, range->min, error, names.below, names.above)});
}

// Ordered roll, pitch, yaw. The visitor indexes this table together with its values and ranges
// arrays, so all three must keep the same order.
constexpr std::array<AngleNames, 3> kOwnAngles{{
    {"diag_roll", "Roll", "rotate to increase roll", "rotate to decrease roll"},
    {"diag_pitch", "Pitch", "rotate to increase pitch", "rotate to decrease pitch"},
    {"diag_yaw", "Yaw", "rotate to increase yaw", "rotate to decrease yaw"},
}};
constexpr std::array<AngleNames, 3> kRelativeAngles{{
    {"diag_rel_roll", "Relative roll", "increase relative roll", "decrease relative roll"},
    {"diag_rel_pitch", "Relative pitch", "increase relative pitch", "decrease relative pitch"},
    {"diag_rel_yaw", "Relative yaw", "increase relative yaw", "decrease relative yaw"},
}};

// Its operators are const yet add to report and metrics through the references, so both must
// outlive the visit.
struct Visitor {
  executor::ExecuteFeedback& report;
  std::vector<Metric>& metrics;
  const core::schema::EmfPoseArray& frame;
  Handedness side;

  // Guards the indexing of frame.poses; a constraint on an absent finger is passed over.
  bool has(std::size_t finger) const { return finger < frame.poses.size(); }

  void operator()(const FingertipDistance& c) const {
    if (!has(c.a) || !has(c.b)) return;
    const float d = fingertip_distance(frame, c.a, c.b);
    // Only too large a distance counts: with a max of 0.03, a distance of 0.05 gives an error of
    // about 0.02, and 0.01 gives 0.
    const float error = d > c.max ? d - c.max : 0.0F;
    report.with_f32("diag_dist", d).with_f32("diag_dist_max", c.max).with_f32("diag_dist_error",
                                                                               error);
    metrics.push_back(Metric{"Fingertip distance", finger_name(c.a), finger_name(c.b), d,
                             std::nullopt, c.max, error, "m", "move the two fingertips closer"});
  }

  void operator()(const OrientationRpy& c) const {
    // Roll and yaw ranges go through mirrored for the given hand, while pitch is used as it
    // stands.
    const std::array<std::optional<Range>, 3> ranges{mirrored(c.roll, side), c.pitch,
                                                     mirrored(c.yaw, side)};
    // The flat names have no finger in them, so only the first listed finger fills them. If the
    // frame lacks that finger they are left out, but the loop below still makes metrics for the
    // others.
    if (!c.fingers.empty() && has(c.fingers.front())) {
      const Rpy rpy = orientation_rpy(frame, c.fingers.front());
      const std::array<float, 3> values{rpy.roll, rpy.pitch, rpy.yaw};
      for (std::size_t i = 0; i < 3; ++i) {
        ranged_fields(report, kOwnAngles[i].field, values[i], ranges[i]);
      }
    }
    for (const auto finger : c.fingers) {
      if (!has(finger)) continue;
      const Rpy rpy = orientation_rpy(frame, finger);
      const std::array<float, 3> values{rpy.roll, rpy.pitch, rpy.yaw};
      for (std::size_t i = 0; i < 3; ++i) {
        angle_metric(metrics, kOwnAngles[i], values[i], ranges[i], finger_name(finger),
                     std::nullopt);
      }
    }
  }

  void operator()(const RelativeOrientationRpy& c) const {
    if (!has(c.a) || !has(c.b)) return;
    const std::array<std::optional<Range>, 3> ranges{mirrored(c.roll, side), c.pitch,
                                                     mirrored(c.yaw, side)};
    const Rpy rpy = relative_rpy(frame, c.a, c.b);
    const std::array<float, 3> values{rpy.roll, rpy.pitch, rpy.yaw};
    for (std::size_t i = 0; i < 3; ++i) {
      // Two fingers make a single relative reading, so the flat field and the metric are written
      // in the same pass.
      ranged_fields(report, kRelativeAngles[i].field, values[i], ranges[i]);
      angle_metric(metrics, kRelativeAngles[i], values[i], ranges[i], finger_name(c.a),
                   finger_name(c.b));
    }
  }

  void operator()(const FingerAxisAngle& c) const {
    if (!has(c.a) || !has(c.b)) return;
    const float angle = finger_axis_angle(frame, c.a, c.b);
    ranged_fields(report, "diag_axis_angle", angle, Range{c.min, c.max});
    const float error = range_error(angle, c.min, c.max);
    metrics.push_back(Metric{"Finger axis angle", finger_name(c.a), finger_name(c.b), angle, c.min,
                             c.max, error, "deg",
                             hint_for(angle, c.min, error, "open the angle", "reduce the angle")});
  }

  void operator()(const PositionRange& c) const {
    // The axis check keeps the index within the three labels and the three position components.
    if (!has(c.finger) || c.axis > 2) return;
    static constexpr std::array<std::string_view, 3> kLabels{"Position X", "Position Y",
                                                             "Position Z"};
    const float v = frame.poses[c.finger].pose.position[c.axis];
    ranged_fields(report, "diag_position_val", v, Range{c.min, c.max});
    const float error = range_error(v, c.min, c.max);
    metrics.push_back(Metric{kLabels[c.axis], finger_name(c.finger), std::nullopt, v, c.min, c.max,
                             error, "m",
                             hint_for(v, c.min, error, "increase position", "decrease position")});
  }
};

/// Keys in ascending byte order: error, finger, finger_b, hint, label, max,
/// min, unit, value.
void write_metric(std::string& out, const Metric& m) {
  using core::payload::append_json_string;
  out += "{\"error\":";
  base::num::append_json_float(out, m.error);
  out += ",\"finger\":";
  append_json_string(out, m.finger);
  out += ",\"finger_b\":";
  // A missing second finger is written as null, so this key is present in each metric, unlike min.
  if (m.finger_b) {
    append_json_string(out, *m.finger_b);
  } else {
    out += "null";
  }
  out += ",\"hint\":";
  append_json_string(out, m.hint);
  out += ",\"label\":";
  append_json_string(out, m.label);
  out += ",\"max\":";
  base::num::append_json_float(out, m.max);
  if (m.min) {
    out += ",\"min\":";
    base::num::append_json_float(out, *m.min);
  }
  out += ",\"unit\":";
  append_json_string(out, m.unit);
  out += ",\"value\":";
  base::num::append_json_float(out, m.value);
  out += '}';
}

}  // namespace

executor::ExecuteFeedback pose_feedback(executor::ExecuteFeedback report, std::span<const PoseConstraint> constraints,
                              const core::schema::EmfPoseArray& frame, Handedness side) {
  // Declared here so that metrics from all constraints end up in one array, in the order of the
  // constraints.
  std::vector<Metric> metrics;
  const Visitor visit{report, metrics, frame, side};
  for (const auto& c : constraints) std::visit(visit, c);
  // Returns without the JSON field, but any flat fields the visitor wrote are already in the
  // report and stay there.
  if (metrics.empty()) return report;
  std::string json = "[";
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    if (i > 0) json += ',';
    write_metric(json, metrics[i]);
  }
  json += ']';
  report.with_text("diag_metrics_json", std::move(json));
  return report;
}

}  // namespace kivo::sdk::families::glove::calibrate
