#pragma once

#include <pybind11/pybind11.h>

#include "python/devices/bind_device.hpp"
#include "python/util/class_entry.hpp"
#include "sdk/handle/device_handle.hpp"

/// The first hand's tactile glove view and its diagnostics resource, the
/// glove's hand model path, and the first hand's joint command resource and
/// publisher.
namespace kivo::python {

namespace py = pybind11;

py::object register_kivo_tactile_glove(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_diagnostics_resource(py::module_& scope, const ClassEntry& entry);
py::object register_hand_model_path_resource(py::module_& scope, const ClassEntry& entry);
py::object register_hand_joint_command_resource(py::module_& scope, const ClassEntry& entry);
py::object register_hand_joint_command_publisher(py::module_& scope, const ClassEntry& entry);

/// New objects of those classes, each with its own copy of the handle.
py::object make_kivo_tactile_glove(const sdk::Device& device);
py::object make_tactile_diagnostics_resource(const sdk::Device& device);
py::object make_hand_model_path_resource(const sdk::Device& device);
py::object make_hand_joint_command_resource(const KivoDeviceHandle& device);

}  // namespace kivo::python
