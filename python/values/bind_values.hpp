#pragma once

#include "python/util/class_entry.hpp"

/// Registrations of the enum and small value classes.
namespace kivo::python {

py::object register_transport_type(py::module_& scope, const ClassEntry& entry);
py::object register_device_type(py::module_& scope, const ClassEntry& entry);
py::object register_handedness(py::module_& scope, const ClassEntry& entry);
py::object register_hand_model(py::module_& scope, const ClassEntry& entry);
py::object register_control_mode(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_type(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_state(py::module_& scope, const ClassEntry& entry);

py::object register_device_info(py::module_& scope, const ClassEntry& entry);
py::object register_discovered_device(py::module_& scope, const ClassEntry& entry);
py::object register_node_info(py::module_& scope, const ClassEntry& entry);
py::object register_param(py::module_& scope, const ClassEntry& entry);
py::object register_topic(py::module_& scope, const ClassEntry& entry);
py::object register_resource(py::module_& scope, const ClassEntry& entry);
py::object register_time_sync_result(py::module_& scope, const ClassEntry& entry);
py::object register_status_word(py::module_& scope, const ClassEntry& entry);
py::object register_kivo_error(py::module_& scope, const ClassEntry& entry);
py::object register_quality_summary(py::module_& scope, const ClassEntry& entry);
py::object register_recording_summary(py::module_& scope, const ClassEntry& entry);
py::object register_quality_metrics(py::module_& scope, const ClassEntry& entry);
py::object register_channel_health(py::module_& scope, const ClassEntry& entry);
py::object register_recording_alert(py::module_& scope, const ClassEntry& entry);
py::object register_recording_status(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_status(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
