#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "python/class_table.hpp"
#include "sdk/device/device.hpp"

/// `KivoDevice`: the Python handle of one connected device.
namespace kivo::python {

namespace py = pybind11;

/// What a `KivoDevice` holds: its own copy of the device's handle (sharing
/// the device's state) and the name the device was connected under.
struct KivoDeviceHandle {
  std::string name;
  sdk::Device device;
};

py::object register_kivo_device(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
