#pragma once

#include <pybind11/pybind11.h>

#include "python/device/bind_device.hpp"
#include "python/util/class_entry.hpp"

/// The second hand: the members only `KivoHand2` has, its joint and finger
/// handles, its parameter resources and its joint command publisher.
namespace kivo::python {

namespace py = pybind11;

/// Adds the second hand's own members to `KivoHand2`.
void bind_hand2_members(py::class_<KivoHand2Handle>& cls);

/// The second hand's resource classes of one shape, by their class name:
/// its value resources and the hand-level and per-joint resources.
py::object register_hand2_resource(py::module_& scope, const ClassEntry& entry);
/// Its value resources at fixed paths alone; an empty object for another name.
py::object register_hand2_value_resource(py::module_& scope, const ClassEntry& entry);
py::object register_hand2_joint_command_resource(py::module_& scope, const ClassEntry& entry);
py::object register_hand2_joint_command_publisher(py::module_& scope, const ClassEntry& entry);
py::object register_finger_handle(py::module_& scope, const ClassEntry& entry);
py::object register_joint_handle(py::module_& scope, const ClassEntry& entry);

/// The `KivoHand2` accessors of the path-named resources: a new object
/// holding a copy of the device's handle.
py::object make_hand2_ip_resource(const KivoDeviceHandle& d);
py::object make_hw_version_resource(const KivoDeviceHandle& d);
py::object make_comm_diag_resource(const KivoDeviceHandle& d);
py::object make_hand2_joint_command_resource(const KivoDeviceHandle& d);

}  // namespace kivo::python
