#pragma once

#include <cstdint>
#include <span>

#include <pybind11/pybind11.h>

#include "python/device/bind_device.hpp"
#include "python/util/class_entry.hpp"

/// The global transform resources, whose streams reach Python as a
/// `Subscription` or a `CallbackSubscription`, and the table of the
/// device-class accessors, which each family's binding file adds to.
namespace kivo::python {

namespace py = pybind11;

/// `TfStaticResource`: the global "tf_static" resource; holds nothing.
struct TfStaticResource {};

/// `TfResource`: the global "tf" resource, handed out by `SdkManager.tf()`;
/// holds nothing.
struct TfResourceHandle {};

py::object register_tf_static_resource(py::module_& scope, const ClassEntry& entry);
py::object register_tf_resource(py::module_& scope, const ClassEntry& entry);

/// One accessor of a device class: the device kind of the class, the
/// resource class it returns, the
/// resource's path, the accessor's docstring and the maker of the object
/// (null while the class is not built).
struct AccessorRow {
  core::frame::DeviceKind kind;
  const char* accessor;
  const char* class_name;
  const char* path;
  const char* doc;
  py::object (*make)(const KivoDeviceHandle& device);
};

/// Adds a device family's accessors, in its class's order. For the family's
/// `add_family_<family>()`, like its class rows.
void add_family_accessors(std::span<const AccessorRow> rows);

/// Every family's accessors.
std::span<const AccessorRow> accessor_table();

/// The docstring of an accessor: its text signature and the row's doc; kept.
const char* accessor_doc(const AccessorRow& row);

}  // namespace kivo::python
