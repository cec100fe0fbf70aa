#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording/alert.hpp"
#include "recording/quality.hpp"

/// The SDK values held by the module's small value and enum classes. The
/// bindings that return them build these and hand them to pybind11.
namespace kivo::python {

/// An enum class instance: one member value. `Tag` names the class and lists
/// its members (see bind_values.cpp).
template <class Tag>
struct EnumValue {
  std::uint8_t value = 0;
};

struct TransportTypeTag;
struct DeviceTypeTag;
struct HandednessTag;
struct HandModelTag;
struct ControlModeTag;
struct TactileTypeTag;
struct TactileStateTag;

using TransportTypeValue = EnumValue<TransportTypeTag>;
using DeviceTypeValue = EnumValue<DeviceTypeTag>;
using HandednessValue = EnumValue<HandednessTag>;
using HandModelValue = EnumValue<HandModelTag>;
using ControlModeValue = EnumValue<ControlModeTag>;
using TactileTypeValue = EnumValue<TactileTypeTag>;
using TactileStateValue = EnumValue<TactileStateTag>;

struct DeviceInfoValue {
  std::string serial_number;
  std::string firmware_version;
};

struct DiscoveredDeviceValue {
  std::string sn;
  std::optional<std::string> port;
  std::optional<std::string> ip;
  std::string firmware_version;
  std::string address;
  TransportTypeValue transport_type;
  DeviceTypeValue device_type;
};

struct NodeInfoValue {
  std::string path;
};

struct ParamInfoValue {
  std::string path;
  bool can_get = false;
  bool can_set = false;
};

struct TopicValue {
  std::string path;
  bool can_sub = false;
  bool can_pub = false;
};

struct ResourceValue {
  std::string path;
  bool can_get = false;
  bool can_set = false;
  bool can_sub = false;
  bool can_pub = false;
  bool can_exec = false;
};

struct TimeSyncResultValue {
  std::int64_t offset_us = 0;
  std::int64_t round_trip_us = 0;
  std::uint64_t synced_at_us = 0;
};

/// Public view of a joint's 32-bit status word.
struct StatusWordValue {
  std::uint8_t ext_state = 0;
  bool position_limit_active = false;
  bool velocity_limit_active = false;
  bool current_limit_active = false;

  /// Keeps bits 0-1, 4, 5 and 6; every other bit (the internal high half
  /// included) is dropped.
  static StatusWordValue from_raw(std::uint32_t raw);
  std::uint32_t to_raw() const;
  std::string_view ext_state_name() const;
};

struct KivoErrorValue {
  std::string error_type;
  std::string message;
  std::uint32_t error_code = 0;
};

// The recorder's figures, bound field by field by name from their one
// definition.
using QualitySummaryValue = recording::QualitySummary;
using ChannelHealthValue = recording::ChannelHealth;
using QualityMetricsValue = recording::QualityMetrics;
using RecordingAlertValue = recording::RecordingAlert;

struct RecordingSummaryValue {
  std::uint64_t total_frames = 0;
  std::uint64_t file_size = 0;
  double duration_s = 0;
  QualitySummaryValue quality;
};

/// A recording's status as Python reads it.
struct RecordingStatusValue {
  /// "recording" or "paused".
  std::string state;
  std::uint64_t frame_count = 0;
  double duration_s = 0;
};

struct TactileStatusValue {
  TactileTypeValue model;
  TactileStateValue state;
};

/// A `TactileStatus` from the firmware's model and state bytes; none when
/// either byte is not one of its class's values (0 or 1).
std::optional<TactileStatusValue> tactile_status_from_bytes(std::uint8_t model, std::uint8_t state);

/// Repr texts of the value classes (exact templates).
std::string repr_text(const DeviceInfoValue& v);
std::string repr_text(const DiscoveredDeviceValue& v);
std::string repr_text(const NodeInfoValue& v);
std::string repr_text(const ParamInfoValue& v);
std::string repr_text(const TopicValue& v);
std::string repr_text(const ResourceValue& v);
std::string repr_text(const TimeSyncResultValue& v);
std::string repr_text(const StatusWordValue& v);
std::string repr_text(const KivoErrorValue& v);
std::string repr_text(const QualitySummaryValue& v);
std::string repr_text(const RecordingSummaryValue& v);
std::string repr_text(const RecordingStatusValue& v);
std::string repr_text(const RecordingAlertValue& v);
std::string repr_text(const QualityMetricsValue& v);
std::string repr_text(const TactileStatusValue& v);

}  // namespace kivo::python
