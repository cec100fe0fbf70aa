#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

#include "python/bind_device.hpp"

/// The members `KivoGlove`, `KivoHand2` and `KivoHand` have beside their
/// resource accessors: the constructor from a `KivoDevice`, the members they
/// share with it, `reboot`, `device` and `__repr__`, as their member table
/// lists them.
namespace kivo::python {

namespace py = pybind11;

/// Binds the members and makes the class the one a connected device of
/// `Kind` becomes (`device_object`).
template <sdk::DeviceKind Kind>
void bind_device_class_members(py::class_<DeviceClassHandle<Kind>>& cls);

/// A connected device as Python sees it: an instance of the class bound for
/// its kind, or a `KivoDevice` when no class is.
py::object device_object(KivoDeviceHandle handle);

}  // namespace kivo::python
