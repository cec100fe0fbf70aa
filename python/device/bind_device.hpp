#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "core/frame/device_kind.hpp"
#include "python/util/class_entry.hpp"
#include "sdk/device/device_handle.hpp"

/// `KivoDevice`: the Python handle of one connected device.
namespace kivo::python {

namespace py = pybind11;

/// What a `KivoDevice` holds: its own copy of the device's handle (sharing
/// the device's state) and the name the device was connected under.
struct KivoDeviceHandle {
  std::string name;
  sdk::Device device;
};

/// What the device-kind classes hold: their own copy of a `KivoDevice`
/// handle. `Kind` is the device kind of the class and keeps the types apart.
template <core::frame::DeviceKind Kind>
struct DeviceClassHandle {
  static constexpr core::frame::DeviceKind kKind = Kind;
  KivoDeviceHandle handle;
};
using KivoGloveHandle = DeviceClassHandle<core::frame::DeviceKind::Glove>;
using KivoHand2Handle = DeviceClassHandle<core::frame::DeviceKind::Hand2>;
using KivoHandHandle = DeviceClassHandle<core::frame::DeviceKind::Hand>;

/// The name the device is registered under.
std::string device_name_of(const KivoDeviceHandle& d);

py::object register_kivo_device(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
