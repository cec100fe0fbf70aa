#include "python/resources.hpp"

#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "core/schema/records.hpp"
#include "python/bind_device.hpp"
#include "python/bind_tactile.hpp"
#include "python/callback_subscription.hpp"
#include "python/errors.hpp"
#include "python/front_ends.hpp"
#include "python/manager_seam.hpp"
#include "python/released_wait.hpp"
#include "python/subscription.hpp"
#include "sdk/hub/typed_subscription.hpp"

namespace kivo::python {
namespace {

namespace schema = core::schema;

constexpr const char* kSubscribeDoc = "subscribe($self)\n--\n\n";
constexpr const char* kSubscribeWithCallbackDoc =
    "subscribe_with_callback($self, callback, on_error=None)\n--\n\n";

/// One device resource class: its payload record, path and accessor.
struct TactileBinaryTag {
  using Payload = schema::TactileBinary;
  static constexpr const char* kClass = "TactileBinaryResource";
  static constexpr const char* kPath = "tactile_binary";
};
struct TactileResidualTag {
  using Payload = schema::TactileResidual;
  static constexpr const char* kClass = "TactileResidualResource";
  static constexpr const char* kPath = "tactile_residual";
};
struct JointStatesTag {
  using Payload = schema::JointStateFrame;
  static constexpr const char* kClass = "JointStatesResource";
  static constexpr const char* kPath = "joint_states";
};
struct JointDiagnosticsTag {
  using Payload = schema::JointDiagnosticsFrame;
  static constexpr const char* kClass = "JointDiagnosticsResource";
  static constexpr const char* kPath = "joint_diagnostics";
};
struct TactilePressureFrameTag {
  using Payload = schema::TactileGloveFrame;
  static constexpr const char* kClass = "TactilePressureFrameResource";
  static constexpr const char* kPath = "tactile/pressure_frame";
};

/// A resource object: its own copy of the device's handle.
template <class Tag>
struct DeviceResource {
  sdk::Device device;
};

template <class Tag>
py::object register_device_resource(py::module_& scope, const ClassEntry& entry) {
  using R = DeviceResource<Tag>;
  using P = typename Tag::Payload;
  py::class_<R> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "subscribe", [](const R& r) { return py::cast(subscribe_path(r.device, Tag::kPath)); },
      kSubscribeDoc);
  cls.def(
      "subscribe_with_callback",
      [](const R& r, py::object callback, py::object on_error) {
        auto sub = value_or_raise(
            run_released([device = r.device] { return device.template subscribe<P>(Tag::kPath); }));
        return py::cast(
            spawn_callback_thread<P>(std::move(sub), std::move(callback), std::move(on_error)));
      },
      py::arg("callback"), py::arg("on_error") = py::none(), kSubscribeWithCallbackDoc);
  return cls;
}

constexpr std::string_view kTfStatic = "tf_static";

sdk::hub::TypedSubscription<schema::FrameTransforms> subscribe_tf_static() {
  (void)sdk_manager_global();
  return value_or_raise(run_released(
      [] { return sdk::hub::subscribe_virtual_global_typed<schema::FrameTransforms>(kTfStatic); }));
}

/// What each device class holds: its own copy of the `KivoDevice` handle.
template <std::uint8_t Kind>
using DeviceClass = DeviceClassHandle<Kind>;

/// "name($self)" and the resource class's docstring without its "Path:"
/// paragraph; kept for the process, as pybind11 keeps the pointer.
const char* accessor_doc(const char* accessor, const char* class_name) {
  static auto* docs = new std::deque<std::string>();
  std::string_view doc;
  for (const auto& e : class_table()) {
    if (e.doc != nullptr && std::string_view(e.name) == class_name) doc = e.doc;
  }
  doc = doc.substr(0, doc.find("\n\nPath: "));
  docs->push_back(std::string(accessor) + "($self)\n--\n\n" + std::string(doc));
  return docs->back().c_str();
}

template <class Tag, std::uint8_t Kind>
void def_accessor(py::class_<DeviceClass<Kind>>& cls, const char* name) {
  cls.def(
      name,
      [](const DeviceClass<Kind>& d) { return py::cast(DeviceResource<Tag>{d.handle.device}); },
      accessor_doc(name, Tag::kClass));
}

template <std::uint8_t Kind>
py::class_<DeviceClass<Kind>> device_class(py::module_& scope, const ClassEntry& entry) {
  using D = DeviceClass<Kind>;
  py::class_<D> cls(scope, entry.name, entry.doc, py::is_final());
  // Any `KivoDevice` (its handle is copied); nothing else is checked.
  cls.def(py::init([](const KivoDeviceHandle& device) { return D{device}; }), py::arg("device"));
  bind_shared_members(cls);
  return cls;
}

}  // namespace

py::object register_tf_static_resource(py::module_& scope, const ClassEntry& entry) {
  using R = TfStaticResource;
  using P = schema::FrameTransforms;
  py::class_<R> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "subscribe",
      [](const R&) {
        return py::cast(Subscription::new_typed<P>(subscribe_tf_static(), std::string(kTfStatic),
                                                   std::string()));
      },
      kSubscribeDoc);
  cls.def(
      "subscribe_with_callback",
      [](const R&, py::object callback, py::object on_error) {
        return py::cast(
            spawn_callback_thread<P>(subscribe_tf_static(), std::move(callback), std::move(on_error)));
      },
      py::arg("callback"), py::arg("on_error") = py::none(), kSubscribeWithCallbackDoc);
  return cls;
}

py::object register_tactile_binary_resource(py::module_& scope, const ClassEntry& entry) {
  return register_device_resource<TactileBinaryTag>(scope, entry);
}
py::object register_tactile_residual_resource(py::module_& scope, const ClassEntry& entry) {
  return register_device_resource<TactileResidualTag>(scope, entry);
}
py::object register_joint_states_resource(py::module_& scope, const ClassEntry& entry) {
  return register_device_resource<JointStatesTag>(scope, entry);
}
py::object register_joint_diagnostics_resource(py::module_& scope, const ClassEntry& entry) {
  return register_device_resource<JointDiagnosticsTag>(scope, entry);
}
py::object register_tactile_pressure_frame_resource(py::module_& scope, const ClassEntry& entry) {
  return register_device_resource<TactilePressureFrameTag>(scope, entry);
}

py::object register_kivo_glove(py::module_& scope, const ClassEntry& entry) {
  auto cls = device_class<1>(scope, entry);
  def_accessor<TactileResidualTag>(cls, "tactile_residual");
  def_accessor<TactileBinaryTag>(cls, "tactile_binary");
  cls.def(
      "hand_model_path",
      [](const KivoGloveHandle& d) { return make_hand_model_path_resource(d.handle.device); },
      accessor_doc("hand_model_path", "HandModelPathResource"));
  return cls;
}

py::object register_kivo_hand2(py::module_& scope, const ClassEntry& entry) {
  auto cls = device_class<2>(scope, entry);
  def_accessor<JointStatesTag>(cls, "joint_states");
  def_accessor<JointDiagnosticsTag>(cls, "joint_diagnostics");
  return cls;
}

py::object register_kivo_hand(py::module_& scope, const ClassEntry& entry) {
  auto cls = device_class<3>(scope, entry);
  def_accessor<TactilePressureFrameTag>(cls, "tactile_pressure_frame");
  cls.def(
      "tactile_diagnostics",
      [](const KivoHandHandle& d) { return make_tactile_diagnostics_resource(d.handle.device); },
      accessor_doc("tactile_diagnostics", "TactileDiagnosticsResource"));
  // Not through `accessor_doc`: the second hand's class of the same name
  // comes later in the table.
  cls.def(
      "joint_command",
      [](const KivoHandHandle& d) { return make_hand_joint_command_resource(d.handle); },
      "joint_command($self)\n--\n\njoint_command");
  cls.def_property_readonly(
      "tactile", [](const KivoHandHandle& d) { return make_kivo_tactile_glove(d.handle.device); },
      "Tactile sub-module accessor.");
  return cls;
}

}  // namespace kivo::python
