#pragma once

#include <pybind11/pybind11.h>

#include "python/util/class_entry.hpp"
#include "sdk/device/device_handle.hpp"

/// The glove's hand model path resource (`KivoGlove.hand_model_path`).
namespace kivo::python {

namespace py = pybind11;

py::object register_hand_model_path_resource(py::module_& scope, const ClassEntry& entry);

/// A new resource with its own copy of the handle.
py::object make_hand_model_path_resource(const sdk::Device& device);

}  // namespace kivo::python
