#pragma once

#include <pybind11/pybind11.h>

#include "python/manager/manager_methods.hpp"

/// The `SdkManager` methods of user-data bundles: export, import, preview.
namespace kivo::python {

namespace py = pybind11;

void bind_bundle_methods(py::class_<SdkManagerHandle>& cls);

}  // namespace kivo::python
