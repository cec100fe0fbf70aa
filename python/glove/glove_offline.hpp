#pragma once

#include <pybind11/pybind11.h>

#include "python/device/bind_device.hpp"
#include "python/util/class_entry.hpp"

/// The glove's offline pipeline: the host-side hand solve and IMU fusion on
/// frames the caller supplies, without a connected glove. The pipeline and
/// the resource objects it hands out share one state behind one mutex and
/// belong to the thread that created the pipeline.
namespace kivo::python {

namespace py = pybind11;

/// `KivoGlove.offline_pipeline(sn, hand_side, urdf_path=None)`.
void bind_offline_pipeline_factory(py::class_<KivoGloveHandle>& cls);

py::object register_offline_pipeline(py::module_& scope, const ClassEntry& entry);
py::object register_offline_hand_joint_angles(py::module_& scope, const ClassEntry& entry);
py::object register_offline_tip_poses(py::module_& scope, const ClassEntry& entry);
py::object register_offline_hand_skeleton(py::module_& scope, const ClassEntry& entry);
py::object register_offline_imu_data(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
