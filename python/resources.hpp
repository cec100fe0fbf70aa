#pragma once

#include <pybind11/pybind11.h>

#include "python/class_table.hpp"

/// The resource classes whose objects subscribe one fixed resource.
namespace kivo::python {

namespace py = pybind11;

/// What `TfStaticResource` holds: nothing; it reaches the global
/// "tf_static" resource of whichever device offers it.
struct TfStaticResourceHandle {};

py::object register_tf_static_resource(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
