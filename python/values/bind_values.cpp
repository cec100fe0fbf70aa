#include "python/values/bind_values.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <pybind11/stl.h>

#include "core/frame/device_kind.hpp"
#include "python/values/values.hpp"

namespace kivo::python {

// Members of each enum class: name, `str` text (null: same as repr), and
// whether an integer operand compares equal to the value.
struct EnumMember {
  const char* name;
  const char* str;
};

struct TransportTypeTag {
  static constexpr const char* kClass = "TransportType";
  static constexpr bool kIntEquality = false;
  static constexpr std::array<EnumMember, 4> kMembers{
      {{"Usb", "USB"}, {"Udp", "UDP"}, {"Zenoh", "Zenoh"}, {"CppNative", "CppNative"}}};
};
// The kinds a scan names, in code order: a member's value is its kind code.
constexpr auto scanned_kind_members() {
  std::array<EnumMember, core::frame::scanned_kind_count()> out{};
  for (const auto& row : core::frame::kDeviceKinds) {
    // The names are string literals, so data() ends in a NUL.
    if (!row.scan_name.empty())
      out[core::frame::kind_code(row.kind)] = {row.scan_name.data(), nullptr};
  }
  return out;
}
struct DeviceTypeTag {
  static constexpr const char* kClass = "DeviceType";
  static constexpr bool kIntEquality = true;
  static constexpr auto kMembers = scanned_kind_members();
};
struct HandednessTag {
  static constexpr const char* kClass = "Handedness";
  static constexpr bool kIntEquality = true;
  static constexpr std::array<EnumMember, 2> kMembers{{{"Left", "left"}, {"Right", "right"}}};
};
struct HandModelTag {
  static constexpr const char* kClass = "HandModel";
  static constexpr bool kIntEquality = true;
  static constexpr std::array<EnumMember, 2> kMembers{
      {{"KivoHand", "kivo_hand"}, {"KivoHand2", "kivo_hand_2"}}};
};
struct ControlModeTag {
  static constexpr const char* kClass = "ControlMode";
  static constexpr bool kIntEquality = true;
  static constexpr std::array<EnumMember, 5> kMembers{{{"Off", "off"},
                                                       {"Mit", "mit"},
                                                       {"Position", "position"},
                                                       {"Velocity", "velocity"},
                                                       {"Current", "current"}}};
};
struct TactileTypeTag {
  static constexpr const char* kClass = "TactileType";
  static constexpr bool kIntEquality = true;
  static constexpr std::array<EnumMember, 2> kMembers{{{"Standard", nullptr}, {"Thumb", nullptr}}};
};
struct TactileStateTag {
  static constexpr const char* kClass = "TactileState";
  static constexpr bool kIntEquality = true;
  static constexpr std::array<EnumMember, 2> kMembers{
      {{"Ready", nullptr}, {"Calibrating", nullptr}}};
};

namespace {

py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

template <class Tag>
std::string enum_repr(EnumValue<Tag> v) {
  std::string name = v.value < Tag::kMembers.size() ? Tag::kMembers[v.value].name : "Unknown";
  return std::string(Tag::kClass) + "." + name;
}

// Equality by the member value with the same class and, where allowed, with
// any object of the index protocol (int, bool, NumPy integers); anything else,
// an integer beyond 64 bits included, is not ours to compare.
template <class Tag>
py::object enum_equals(const EnumValue<Tag>& self, py::handle other) {
  if (py::isinstance<EnumValue<Tag>>(other)) {
    return py::bool_(self.value == other.cast<const EnumValue<Tag>&>().value);
  }
  if (!Tag::kIntEquality || !PyIndex_Check(other.ptr())) return not_implemented();
  PyObject* index = PyNumber_Index(other.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    return not_implemented();
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return not_implemented();
  }
  return py::bool_(v == self.value);
}

template <class Tag>
py::object register_enum(py::module_& scope, const ClassEntry& entry) {
  using E = EnumValue<Tag>;
  py::class_<E> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def("__int__", [](const E& self) { return static_cast<int>(self.value); });
  cls.def("__eq__", [](const E& self, py::object other) { return enum_equals(self, other); });
  cls.def("__ne__", [](const E& self, py::object other) {
    py::object eq = enum_equals(self, other);
    if (eq.is(not_implemented())) return eq;
    return py::object(py::bool_(!eq.cast<bool>()));
  });
  cls.def("__repr__", [](const E& self) { return enum_repr(self); });
  bool has_str = false;
  for (const auto& m : Tag::kMembers) has_str = has_str || m.str != nullptr;
  if (has_str) {
    cls.def("__str__", [](const E& self) {
      return self.value < Tag::kMembers.size() ? std::string(Tag::kMembers[self.value].str)
                                               : enum_repr(self);
    });
  }
  for (std::size_t i = 0; i < Tag::kMembers.size(); ++i) {
    cls.attr(Tag::kMembers[i].name) = E{static_cast<std::uint8_t>(i)};
  }
  return cls;
}

template <class T>
py::class_<T> value_class(py::module_& scope, const ClassEntry& entry) {
  py::class_<T> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def("__repr__", [](const T& self) { return repr_text(self); });
  return cls;
}

}  // namespace

py::object register_transport_type(py::module_& s, const ClassEntry& e) {
  return register_enum<TransportTypeTag>(s, e);
}
py::object register_device_type(py::module_& s, const ClassEntry& e) {
  return register_enum<DeviceTypeTag>(s, e);
}
py::object register_handedness(py::module_& s, const ClassEntry& e) {
  return register_enum<HandednessTag>(s, e);
}
py::object register_hand_model(py::module_& s, const ClassEntry& e) {
  return register_enum<HandModelTag>(s, e);
}
py::object register_control_mode(py::module_& s, const ClassEntry& e) {
  return register_enum<ControlModeTag>(s, e);
}
py::object register_tactile_type(py::module_& s, const ClassEntry& e) {
  return register_enum<TactileTypeTag>(s, e);
}
py::object register_tactile_state(py::module_& s, const ClassEntry& e) {
  return register_enum<TactileStateTag>(s, e);
}

// Read-only attributes hand out copies; def_readonly would hand out references.
#define KIVO_FIELD(cls, T, field, doc) \
  cls.def_property_readonly(           \
      #field, [](const T& self) { return self.field; }, doc)

py::object register_device_info(py::module_& s, const ClassEntry& e) {
  using T = DeviceInfoValue;
  auto cls = value_class<T>(s, e);
  KIVO_FIELD(cls, T, serial_number, "Device serial number");
  KIVO_FIELD(cls, T, firmware_version, "Firmware version string");
  return cls;
}

py::object register_discovered_device(py::module_& s, const ClassEntry& e) {
  using T = DiscoveredDeviceValue;
  auto cls = value_class<T>(s, e);
  KIVO_FIELD(cls, T, sn, "Serial number");
  KIVO_FIELD(cls, T, port, "USB port (if discovered over USB)");
  KIVO_FIELD(cls, T, ip, "IP address (if discovered over UDP)");
  KIVO_FIELD(cls, T, firmware_version, "Firmware version");
  KIVO_FIELD(cls, T, address, "Full address");
  KIVO_FIELD(cls, T, transport_type, "Transport type");
  KIVO_FIELD(cls, T, device_type,
             "Device type (known at scan time; `DeviceType.Unknown` if not available)");
  return cls;
}

py::object register_node_info(py::module_& s, const ClassEntry& e) {
  using T = NodeInfoValue;
  auto cls = value_class<T>(s, e);
  KIVO_FIELD(cls, T, path, "Node path");
  return cls;
}

py::object register_param(py::module_& s, const ClassEntry& e) {
  using T = ParamInfoValue;
  auto cls = value_class<T>(s, e);
  KIVO_FIELD(cls, T, path, "Parameter path (dot-separated)");
  KIVO_FIELD(cls, T, can_get, "Supports GET operation");
  KIVO_FIELD(cls, T, can_set, "Supports SET operation");
  return cls;
}

py::object register_topic(py::module_& s, const ClassEntry& e) {
  using T = TopicValue;
  auto cls = value_class<T>(s, e);
  KIVO_FIELD(cls, T, path, "Topic path (slash-separated)");
  KIVO_FIELD(cls, T, can_sub, "Supports subscription");
  KIVO_FIELD(cls, T, can_pub, "Supports publishing");
  return cls;
}

py::object register_resource(py::module_& s, const ClassEntry& e) {
  using T = ResourceValue;
  auto cls = value_class<T>(s, e);
  KIVO_FIELD(cls, T, path, "Resource path");
  KIVO_FIELD(cls, T, can_get, "Supports GET operation");
  KIVO_FIELD(cls, T, can_set, "Supports SET operation");
  KIVO_FIELD(cls, T, can_sub, "Supports subscription");
  KIVO_FIELD(cls, T, can_pub, "Supports publishing");
  KIVO_FIELD(cls, T, can_exec, "Supports action execution");
  return cls;
}

py::object register_time_sync_result(py::module_& s, const ClassEntry& e) {
  using T = TimeSyncResultValue;
  auto cls = value_class<T>(s, e);
  KIVO_FIELD(cls, T, offset_us,
             "int: the clock offset the device accepted, microseconds (the correction it now "
             "applies to its clock)");
  KIVO_FIELD(cls, T, round_trip_us,
             "int: the exchange's round trip on the host's monotonic clock, microseconds");
  KIVO_FIELD(
      cls, T, synced_at_us,
      "int: host wall-clock time when the answer arrived, microseconds since the Unix epoch");
  return cls;
}

py::object register_status_word(py::module_& s, const ClassEntry& e) {
  using T = StatusWordValue;
  auto cls = value_class<T>(s, e);
  KIVO_FIELD(cls, T, ext_state,
             "Simplified state: 0=Init, 1=Ready, 2=Enabled, 3=Stopped (see `ext_state_name`).");
  KIVO_FIELD(cls, T, position_limit_active,
             "Position command is being clamped by a soft/hard limit.");
  KIVO_FIELD(cls, T, velocity_limit_active, "Velocity command is being clamped.");
  KIVO_FIELD(cls, T, current_limit_active, "Current command hit the iq limit.");
  cls.def_property_readonly(
      "ext_state_name", [](const T& self) { return std::string(self.ext_state_name()); },
      "Human-readable name of `ext_state`.");
  return cls;
}

py::object register_kivo_error(py::module_& s, const ClassEntry& e) {
  using T = KivoErrorValue;
  auto cls = value_class<T>(s, e);
  KIVO_FIELD(cls, T, error_type, "Error type");
  KIVO_FIELD(cls, T, message, "Error message");
  KIVO_FIELD(cls, T, error_code, "Error code");
  cls.def("__str__", [](const T& self) { return self.message; });
  return cls;
}

// The figures a recording's summary and its live metrics share.
constexpr const char* kFrameDropRateDoc =
    "float: mean over the channels of dropped frames / recorded frames";
constexpr const char* kSyncRateDoc =
    "float: share of sync groups in which every channel had a frame, 0 to 1";

py::object register_quality_summary(py::module_& s, const ClassEntry& e) {
  using T = QualitySummaryValue;
  auto cls = value_class<T>(s, e);
  KIVO_FIELD(cls, T, total_frames, "int: frames recorded over all channels");
  KIVO_FIELD(cls, T, dropped_frames,
             "int: gaps counted as lost frames, over all channels (only channels with an expected "
             "rate count gaps)");
  KIVO_FIELD(cls, T, frame_drop_rate, kFrameDropRateDoc);
  KIVO_FIELD(cls, T, avg_sync_offset_ms,
             "float: mean spread of the channels' frame times within a sync group, milliseconds");
  KIVO_FIELD(cls, T, max_sync_offset_ms, "float: largest spread of a sync group, milliseconds");
  KIVO_FIELD(cls, T, sync_rate, kSyncRateDoc);
  KIVO_FIELD(cls, T, spc_alert_count, "int: number of quality alerts raised during the recording");
  KIVO_FIELD(cls, T, duration_s, "float: seconds the recording ran");
  return cls;
}

py::object register_recording_summary(py::module_& s, const ClassEntry& e) {
  using T = RecordingSummaryValue;
  auto cls = value_class<T>(s, e);
  KIVO_FIELD(cls, T, total_frames, "Total frames written");
  KIVO_FIELD(cls, T, file_size, "MCAP file size in bytes");
  KIVO_FIELD(cls, T, duration_s, "Recording duration in seconds");
  KIVO_FIELD(cls, T, quality, "Quality metrics summary");
  return cls;
}

py::object register_quality_metrics(py::module_& s, const ClassEntry& e) {
  using T = QualityMetricsValue;
  auto cls = value_class<T>(s, e);
  KIVO_FIELD(cls, T, frame_drop_rate, kFrameDropRateDoc);
  KIVO_FIELD(cls, T, frame_jitter_us,
             "float: largest jitter of a channel (standard deviation of its frame intervals over "
             "the last 5 s), microseconds");
  KIVO_FIELD(
      cls, T, sync_offset_ms,
      "float: spread of the channels' frame times in the most recent sync group, milliseconds");
  KIVO_FIELD(cls, T, sync_rate, kSyncRateDoc);
  KIVO_FIELD(cls, T, timestamp_ns,
             "int: wall-clock time of the snapshot, nanoseconds since the Unix epoch");
  // A new list of new objects per read.
  KIVO_FIELD(cls, T, channels,
             "list of ChannelHealth: one per channel that has recorded a frame, in no set order");
  return cls;
}

py::object register_channel_health(py::module_& s, const ClassEntry& e) {
  using T = ChannelHealthValue;
  // Python's default object repr.
  py::class_<T> cls(s, e.name, e.doc, py::is_final());
  KIVO_FIELD(cls, T, channel_name, "str: the channel's topic in the recording");
  KIVO_FIELD(cls, T, channel_id, "int: the channel's MCAP channel id");
  KIVO_FIELD(cls, T, actual_hz,
             "float: frames per second over the last 5 s (0 during the channel's first second)");
  KIVO_FIELD(cls, T, drop_rate, "float: dropped frames / recorded frames of the channel");
  KIVO_FIELD(cls, T, last_frame_age_ms,
             "int or None: milliseconds since the channel's newest frame");
  KIVO_FIELD(
      cls, T, jitter_us,
      "float: standard deviation of the channel's frame intervals over the last 5 s, microseconds");
  KIVO_FIELD(
      cls, T, is_online,
      "bool: False while the channel is marked offline (no frame for longer than its timeout)");
  KIVO_FIELD(cls, T, last_downtime_ms,
             "int or None: length of the channel's most recent completed outage, milliseconds");
  return cls;
}

py::object register_recording_alert(py::module_& s, const ClassEntry& e) {
  using T = RecordingAlertValue;
  auto cls = value_class<T>(s, e);
  KIVO_FIELD(cls, T, metric,
             "str: the watched figure: \"frame_drop_rate\", \"sync_offset_ms\", "
             "\"frame_jitter_us\" or \"write_error\"");
  KIVO_FIELD(cls, T, current_value, "float: the figure's value when the alert fired");
  KIVO_FIELD(cls, T, threshold,
             "float: the threshold the figure stayed above for a second (0 for write_error)");
  KIVO_FIELD(
      cls, T, message,
      "str: the alert as a text, e.g. \"sync_offset_ms = 12.3456 exceeded threshold 10.0000\"");
  return cls;
}

py::object register_recording_status(py::module_& s, const ClassEntry& e) {
  using T = RecordingStatusValue;
  auto cls = value_class<T>(s, e);
  KIVO_FIELD(cls, T, state, "Current state (\"recording\" or \"paused\")");
  KIVO_FIELD(cls, T, frame_count, "int: frames written to the file so far");
  KIVO_FIELD(cls, T, duration_s, "float: seconds since the recording started");
  return cls;
}

py::object register_tactile_status(py::module_& s, const ClassEntry& e) {
  using T = TactileStatusValue;
  auto cls = value_class<T>(s, e);
  KIVO_FIELD(cls, T, model, "TactileType: the fingertip's tactile sensor model");
  KIVO_FIELD(cls, T, state, "TactileState: the fingertip sensor's runtime state");
  return cls;
}

#undef KIVO_FIELD

}  // namespace kivo::python
