#pragma once

#include <pybind11/pybind11.h>

#include "python/util/class_entry.hpp"
#include "sdk/device/device_handle.hpp"

/// The first hand's tactile glove view (`KivoHand.tactile`) and its
/// diagnostics resource.
namespace kivo::python {

namespace py = pybind11;

py::object register_kivo_tactile_glove(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_diagnostics_resource(py::module_& scope, const ClassEntry& entry);

/// New objects of those classes, each with its own copy of the handle.
py::object make_kivo_tactile_glove(const sdk::Device& device);
py::object make_tactile_diagnostics_resource(const sdk::Device& device);

}  // namespace kivo::python
