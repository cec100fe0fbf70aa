#pragma once

#include <pybind11/pybind11.h>

#include "python/seams/manager_ops.hpp"

/// The `SdkManager` methods beyond `instance`.
namespace kivo::python {

namespace py = pybind11;

/// What Python holds: no state of its own, every method works on the
/// process-wide manager.
struct SdkManagerHandle {};

/// Checks `connect`'s keyword arguments in their order; raises TypeError for
/// a wrong type and KivoException for a wrong combination.
ConnectRequest connect_request(py::handle sn, py::handle address, py::handle handedness,
                               py::handle device_name, py::handle options);

/// The device's Python object: `KivoGlove`, `KivoHand2` or `KivoHand` by
/// the device's kind code, else `KivoDevice`; each holds the handle and `name`.
py::object device_to_py(std::string name, sdk::Device device);

/// Adds the methods to the `SdkManager` class.
void bind_manager_methods(py::class_<SdkManagerHandle>& cls);

}  // namespace kivo::python
