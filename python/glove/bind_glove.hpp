#pragma once

#include <pybind11/pybind11.h>

#include "python/device/bind_device.hpp"
#include "python/util/class_entry.hpp"
#include "python/values/values.hpp"

/// The glove's single-value resources: address, port, serial number,
/// firmware version, hand side, and the EMF pose rate divider (an SDK
/// parameter, never sent to the glove).
namespace kivo::python {

namespace py = pybind11;

py::object register_glove_ip_resource(py::module_& scope, const ClassEntry& entry);
py::object register_port_resource(py::module_& scope, const ClassEntry& entry);
py::object register_sn_resource(py::module_& scope, const ClassEntry& entry);
py::object register_version_resource(py::module_& scope, const ClassEntry& entry);
py::object register_hand_side_resource(py::module_& scope, const ClassEntry& entry);
py::object register_emf_poses_rate_divider_resource(py::module_& scope, const ClassEntry& entry);

/// `KivoGlove`'s own members: on-demand time sync and calibration.
void bind_glove_members(py::class_<KivoGloveHandle>& cls);
/// `calibrate` and `calibrate_blocking` of `KivoGlove` (glove_calibrate.cpp).
void bind_calibrate(py::class_<KivoGloveHandle>& cls);
/// One blocking time sync on the glove's backend, for `sync_time`
/// (glove_calibrate.cpp, beside the device client).
TimeSyncResultValue glove_sync_time(const KivoGloveHandle& g);

/// A new resource object holding a copy of the device's handle.
py::object make_glove_ip_resource(const KivoDeviceHandle& d);
py::object make_port_resource(const KivoDeviceHandle& d);
py::object make_sn_resource(const KivoDeviceHandle& d);
py::object make_version_resource(const KivoDeviceHandle& d);
py::object make_hand_side_resource(const KivoDeviceHandle& d);
py::object make_emf_poses_rate_divider_resource(const KivoDeviceHandle& d);

}  // namespace kivo::python
