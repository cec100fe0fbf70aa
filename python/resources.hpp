#pragma once

#include <pybind11/pybind11.h>

#include "core/schema/records.hpp"
#include "python/class_table.hpp"
#include "sdk/device/device.hpp"

/// Resource classes whose streams reach Python as a `Subscription` or a
/// `CallbackSubscription`, and the device-class accessors that create them.
namespace kivo::python {

namespace py = pybind11;

/// What `TfStaticResource` holds: nothing; it reaches the global
/// "tf_static" resource of whichever device offers it.
struct TfStaticResourceHandle {};

py::object register_tf_static_resource(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_binary_resource(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_residual_resource(py::module_& scope, const ClassEntry& entry);
py::object register_joint_states_resource(py::module_& scope, const ClassEntry& entry);
py::object register_joint_diagnostics_resource(py::module_& scope, const ClassEntry& entry);
py::object register_tactile_pressure_frame_resource(py::module_& scope, const ClassEntry& entry);

namespace resource_detail {

/// One device resource class: its payload record, class name and path.
struct TactileBinary {
  using Payload = core::schema::TactileBinary;
  static constexpr const char* kClass = "TactileBinaryResource";
  static constexpr const char* kPath = "tactile_binary";
};
struct TactileResidual {
  using Payload = core::schema::TactileResidual;
  static constexpr const char* kClass = "TactileResidualResource";
  static constexpr const char* kPath = "tactile_residual";
};
struct JointStates {
  using Payload = core::schema::JointStateFrame;
  static constexpr const char* kClass = "JointStatesResource";
  static constexpr const char* kPath = "joint_states";
};
struct JointDiagnostics {
  using Payload = core::schema::JointDiagnosticsFrame;
  static constexpr const char* kClass = "JointDiagnosticsResource";
  static constexpr const char* kPath = "joint_diagnostics";
};
struct TactilePressureFrame {
  using Payload = core::schema::TactileGloveFrame;
  static constexpr const char* kClass = "TactilePressureFrameResource";
  static constexpr const char* kPath = "tactile/pressure_frame";
};

/// A resource object: its own copy of the device's handle.
template <class Tag>
struct DeviceResource {
  sdk::Device device;
};

/// "name($self)" and the resource class's docstring without its "Path:"
/// paragraph, kept for the process.
const char* accessor_doc(const char* accessor, const char* class_name);

/// An accessor of device class `H` (any handle with a `device` member).
template <class Tag, class H>
void def_accessor(py::class_<H>& cls, const char* name) {
  cls.def(
      name, [](const H& d) { return py::cast(DeviceResource<Tag>{d.device}); },
      accessor_doc(name, Tag::kClass));
}

}  // namespace resource_detail

/// The stream-resource accessors of `KivoGlove`, `KivoHand2` and `KivoHand`,
/// added by each device class's registration.
template <class H>
void def_glove_stream_accessors(py::class_<H>& cls) {
  resource_detail::def_accessor<resource_detail::TactileResidual>(cls, "tactile_residual");
  resource_detail::def_accessor<resource_detail::TactileBinary>(cls, "tactile_binary");
}
template <class H>
void def_hand2_stream_accessors(py::class_<H>& cls) {
  resource_detail::def_accessor<resource_detail::JointStates>(cls, "joint_states");
  resource_detail::def_accessor<resource_detail::JointDiagnostics>(cls, "joint_diagnostics");
}
template <class H>
void def_hand_stream_accessors(py::class_<H>& cls) {
  resource_detail::def_accessor<resource_detail::TactilePressureFrame>(cls,
                                                                       "tactile_pressure_frame");
}

/// `KivoGlove`, `KivoHand2`, `KivoHand` built from a `KivoDevice`, with the
/// accessors above only.
// TODO(#22): replaced by the device classes' own registration, which calls
// the `def_*_stream_accessors` above.
py::object register_kivo_glove(py::module_& scope, const ClassEntry& entry);
py::object register_kivo_hand2(py::module_& scope, const ClassEntry& entry);
py::object register_kivo_hand(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
