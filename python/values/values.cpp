#include "python/values/values.hpp"

#include <fmt/core.h>

#include "base/num_text.hpp"

namespace kivo::python {
namespace {

std::string_view flag(bool b) { return b ? "true" : "false"; }

constexpr std::string_view kTactileTypeNames[] = {"Standard", "Thumb"};
constexpr std::string_view kTactileStateNames[] = {"Ready", "Calibrating"};

std::string_view name_or_unknown(std::span<const std::string_view> names, std::uint8_t v) {
  return v < names.size() ? names[v] : std::string_view("Unknown");
}

}  // namespace

StatusWordValue StatusWordValue::from_raw(std::uint32_t raw) {
  return {static_cast<std::uint8_t>(raw & 0x3u), (raw & 0x10u) != 0, (raw & 0x20u) != 0,
          (raw & 0x40u) != 0};
}

std::uint32_t StatusWordValue::to_raw() const {
  return (ext_state & 0x3u) | (position_limit_active ? 0x10u : 0u) |
         (velocity_limit_active ? 0x20u : 0u) | (current_limit_active ? 0x40u : 0u);
}

std::string_view StatusWordValue::ext_state_name() const {
  switch (ext_state) {
    case 0:
      return "Init";
    case 1:
      return "Ready";
    case 2:
      return "Enabled";
    case 3:
      return "Stopped";
    default:
      return "Unknown";
  }
}

std::string repr_text(const DeviceInfoValue& v) {
  return fmt::format("DeviceInfo(serial_number='{}', firmware_version='{}')", v.serial_number,
                     v.firmware_version);
}

std::string repr_text(const DiscoveredDeviceValue& v) {
  return fmt::format("DiscoveredDevice(sn='{}', address='{}')", v.sn, v.address);
}

std::string repr_text(const NodeInfoValue& v) { return fmt::format("NodeInfo(path='{}')", v.path); }

std::string repr_text(const ParamInfoValue& v) {
  return fmt::format("Param(path='{}', can_get={}, can_set={})", v.path, flag(v.can_get),
                     flag(v.can_set));
}

std::string repr_text(const TopicValue& v) {
  return fmt::format("Topic(path='{}', can_sub={}, can_pub={})", v.path, flag(v.can_sub),
                     flag(v.can_pub));
}

std::string repr_text(const ResourceValue& v) {
  return fmt::format(
      "Resource(path='{}', can_get={}, can_set={}, can_sub={}, can_pub={}, can_exec={})", v.path,
      flag(v.can_get), flag(v.can_set), flag(v.can_sub), flag(v.can_pub), flag(v.can_exec));
}

std::string repr_text(const TimeSyncResultValue& v) {
  return fmt::format("TimeSyncResult(offset_us={}, round_trip_us={}, synced_at_us={})", v.offset_us,
                     v.round_trip_us, v.synced_at_us);
}

std::string repr_text(const StatusWordValue& v) {
  return fmt::format(
      "StatusWord(ext_state={} ({}), position_limit={}, velocity_limit={}, current_limit={})",
      v.ext_state, v.ext_state_name(), flag(v.position_limit_active), flag(v.velocity_limit_active),
      flag(v.current_limit_active));
}

std::string repr_text(const KivoErrorValue& v) {
  // At least four upper-case digits; wider codes keep all of theirs.
  return fmt::format("KivoError(type={}, code={}, message={})", v.error_type,
                     base::num::hex_upper(v.error_code, 4), v.message);
}

std::string repr_text(const QualitySummaryValue& v) {
  return fmt::format("QualitySummary(total_frames={}, dropped={}, drop_rate={}, sync_rate={})",
                     v.total_frames, v.dropped_frames, base::num::fixed(v.frame_drop_rate, 4),
                     base::num::fixed(v.sync_rate, 4));
}

std::string repr_text(const RecordingSummaryValue& v) {
  return fmt::format("RecordingSummary(total_frames={}, file_size={}, duration_s={}, drop_rate={})",
                     v.total_frames, v.file_size, base::num::fixed(v.duration_s, 1),
                     base::num::fixed(v.quality.frame_drop_rate, 4));
}

std::string repr_text(const RecordingStatusValue& v) {
  return fmt::format("RecordingStatus(state='{}', frames={}, duration={}s)", v.state,
                     v.frame_count, base::num::fixed(v.duration_s, 1));
}

std::string repr_text(const RecordingAlertValue& v) {
  return fmt::format("RecordingAlert(metric='{}', value={}, threshold={})", v.metric,
                     base::num::fixed(v.current_value, 4), base::num::fixed(v.threshold, 4));
}

std::string repr_text(const QualityMetricsValue& v) {
  return fmt::format("QualityMetrics(drop_rate={}, jitter_us={}, sync_offset_ms={})",
                     base::num::fixed(v.frame_drop_rate, 4), base::num::fixed(v.frame_jitter_us, 1),
                     base::num::fixed(v.sync_offset_ms, 2));
}

std::string repr_text(const TactileStatusValue& v) {
  return fmt::format("TactileStatus(model={}, state={})",
                     name_or_unknown(kTactileTypeNames, v.model.value),
                     name_or_unknown(kTactileStateNames, v.state.value));
}

std::optional<TactileStatusValue> tactile_status_from_bytes(std::uint8_t model, std::uint8_t state) {
  if (model > 1 || state > 1) return std::nullopt;
  return TactileStatusValue{{model}, {state}};
}

}  // namespace kivo::python
