#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>

#include "python/bind_device.hpp"
#include "python/class_table.hpp"

/// Resource classes whose streams reach Python as a `Subscription` or a
/// `CallbackSubscription`, and the device-class accessors that create them.
namespace kivo::python {

namespace py = pybind11;

/// `TfStaticResource`: the global "tf_static" resource; holds nothing.
struct TfStaticResource {};

/// The streaming resource classes of the device classes, by the entry's name.
py::object register_stream_resource(py::module_& scope, const ClassEntry& entry);
py::object register_tf_static_resource(py::module_& scope, const ClassEntry& entry);
/// `TfResource`: the global "tf" resource, handed out by `SdkManager.tf()`.
py::object register_tf_resource(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_binary_resource(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_residual_resource(py::module_& scope, const ClassEntry& entry);
py::object register_joint_states_resource(py::module_& scope, const ClassEntry& entry);
py::object register_joint_diagnostics_resource(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_pressure_frame_resource(py::module_& scope, const ClassEntry& entry);

/// One accessor of a device class: the device kind of the class, the
/// resource class it returns, the
/// resource's path, the accessor's docstring and the maker of the object
/// (null while the class is not built).
struct AccessorRow {
  sdk::DeviceKind kind;
  const char* accessor;
  const char* class_name;
  const char* path;
  const char* doc;
  py::object (*make)(const KivoDeviceHandle& device);
};

std::span<const AccessorRow> accessor_table();

/// The docstring of an accessor: its text signature and the row's doc; kept.
const char* accessor_doc(const AccessorRow& row);

}  // namespace kivo::python
