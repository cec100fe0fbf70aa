#pragma once

#include <pybind11/pybind11.h>

#include "python/device/bind_device.hpp"
#include "python/util/class_entry.hpp"

/// The first hand's joint command resource and its publisher.
namespace kivo::python {

namespace py = pybind11;

py::object register_hand_joint_command_resource(py::module_& scope, const ClassEntry& entry);
py::object register_hand_joint_command_publisher(py::module_& scope, const ClassEntry& entry);

/// A new joint command resource with its own copy of the handle.
py::object make_hand_joint_command_resource(const KivoDeviceHandle& device);

}  // namespace kivo::python
