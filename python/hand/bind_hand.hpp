#pragma once

#include <pybind11/pybind11.h>

#include "python/device/bind_device.hpp"
#include "python/util/class_entry.hpp"

/// The first hand: `KivoHand`'s composite methods, realtime controller and
/// connect by serial number, its value classes and its info resources.
namespace kivo::python {

namespace py = pybind11;

/// Adds the first hand's own members to `KivoHand`.
void bind_hand_members(py::class_<KivoHandHandle>& cls);

py::object register_low_pass(py::module_& scope, const ClassEntry& entry);
py::object register_hand_joint_handle(py::module_& scope, const ClassEntry& entry);
py::object register_hand_finger_handle(py::module_& scope, const ClassEntry& entry);
py::object register_hand_joint_diagnostics(py::module_& scope, const ClassEntry& entry);
py::object register_realtime_controller(py::module_& scope, const ClassEntry& entry);

py::object register_input_voltage_resource(py::module_& scope, const ClassEntry& entry);
py::object register_temperature_resource(py::module_& scope, const ClassEntry& entry);
py::object register_hand_handedness_resource(py::module_& scope, const ClassEntry& entry);
py::object register_firmware_version_resource(py::module_& scope, const ClassEntry& entry);
py::object register_product_sn_resource(py::module_& scope, const ClassEntry& entry);
py::object register_joint_target_position_resource(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_device_info_resource(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_handedness_resource(py::module_& scope, const ClassEntry& entry);

/// The `KivoHand` accessors of the info resources.
py::object make_input_voltage_resource(const KivoDeviceHandle& d);
py::object make_temperature_resource(const KivoDeviceHandle& d);
py::object make_hand_handedness_resource(const KivoDeviceHandle& d);
py::object make_firmware_version_resource(const KivoDeviceHandle& d);
py::object make_product_sn_resource(const KivoDeviceHandle& d);
py::object make_joint_target_position_resource(const KivoDeviceHandle& d);
py::object make_tactile_device_info_resource(const KivoDeviceHandle& d);
py::object make_tactile_handedness_resource(const KivoDeviceHandle& d);

}  // namespace kivo::python
