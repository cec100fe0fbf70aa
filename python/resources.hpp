#pragma once

#include <pybind11/pybind11.h>

#include "python/class_table.hpp"

/// Resource classes whose streams reach Python as a `Subscription` or a
/// `CallbackSubscription`, and the device-class accessors that create them.
namespace kivo::python {

namespace py = pybind11;

/// `TfStaticResource`: the global "tf_static" resource; holds nothing.
struct TfStaticResource {};

py::object register_tf_static_resource(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_binary_resource(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_residual_resource(py::module_& scope, const ClassEntry& entry);
py::object register_joint_states_resource(py::module_& scope, const ClassEntry& entry);
py::object register_joint_diagnostics_resource(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_pressure_frame_resource(py::module_& scope, const ClassEntry& entry);

/// `KivoGlove`, `KivoHand2`, `KivoHand`: built from a `KivoDevice`, whose
/// handle they copy, with their resource accessors.
py::object register_kivo_glove(py::module_& scope, const ClassEntry& entry);
py::object register_kivo_hand2(py::module_& scope, const ClassEntry& entry);
py::object register_kivo_hand(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
