#include "python/resources.hpp"

#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "core/schema/records.hpp"
#include "python/bind_device.hpp"
#include "python/callback_subscription.hpp"
#include "python/errors.hpp"
#include "python/front_ends.hpp"
#include "python/manager_seam.hpp"
#include "python/subscription.hpp"
#include "sdk/hub/typed_subscription.hpp"

namespace kivo::python {
namespace {

namespace schema = core::schema;

constexpr const char* kSubscribeDoc = "subscribe($self)\n--\n\n";
constexpr const char* kSubscribeWithCallbackDoc =
    "subscribe_with_callback($self, callback, on_error=None)\n--\n\n";

template <class Tag>
py::object register_device_resource(py::module_& scope, const ClassEntry& entry) {
  using R = resource_detail::DeviceResource<Tag>;
  using P = typename Tag::Payload;
  py::class_<R> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "subscribe", [](const R& r) { return py::cast(subscribe_path(r.device, Tag::kPath)); },
      kSubscribeDoc);
  cls.def(
      "subscribe_with_callback",
      [](const R& r, py::object callback, py::object on_error) {
        auto sub = value_or_raise(r.device.template subscribe<P>(Tag::kPath));
        return py::cast(
            spawn_callback_thread<P>(std::move(sub), std::move(callback), std::move(on_error)));
      },
      py::arg("callback"), py::arg("on_error") = py::none(), kSubscribeWithCallbackDoc);
  return cls;
}

constexpr std::string_view kTfStatic = "tf_static";

sdk::hub::TypedSubscription<schema::FrameTransforms> subscribe_tf_static() {
  (void)sdk_manager_global();
  return value_or_raise(sdk::hub::subscribe_virtual_global_typed<schema::FrameTransforms>(kTfStatic));
}

/// Until the device classes have their own registration: the `KivoDevice`
/// handle's copy.
template <int Family>
struct DeviceClass {
  sdk::Device device;
};

template <int Family>
py::class_<DeviceClass<Family>> device_class(py::module_& scope, const ClassEntry& entry) {
  using D = DeviceClass<Family>;
  py::class_<D> cls(scope, entry.name, entry.doc, py::is_final());
  // Any `KivoDevice` (its handle is copied); nothing else is checked.
  cls.def(py::init([](const KivoDeviceHandle& device) { return D{device.device}; }),
          py::arg("device"));
  return cls;
}

}  // namespace

namespace resource_detail {

const char* accessor_doc(const char* accessor, const char* class_name) {
  // pybind11 keeps the pointer: the texts live for the process.
  static auto* docs = new std::deque<std::string>();
  std::string_view doc;
  for (const auto& e : class_table()) {
    if (e.doc != nullptr && std::string_view(e.name) == class_name) doc = e.doc;
  }
  doc = doc.substr(0, doc.find("\n\nPath: "));
  docs->push_back(std::string(accessor) + "($self)\n--\n\n" + std::string(doc));
  return docs->back().c_str();
}

}  // namespace resource_detail

py::object register_tf_static_resource(py::module_& scope, const ClassEntry& entry) {
  using R = TfStaticResourceHandle;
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
  return register_device_resource<resource_detail::TactileBinary>(scope, entry);
}
py::object register_tactile_residual_resource(py::module_& scope, const ClassEntry& entry) {
  return register_device_resource<resource_detail::TactileResidual>(scope, entry);
}
py::object register_joint_states_resource(py::module_& scope, const ClassEntry& entry) {
  return register_device_resource<resource_detail::JointStates>(scope, entry);
}
py::object register_joint_diagnostics_resource(py::module_& scope, const ClassEntry& entry) {
  return register_device_resource<resource_detail::JointDiagnostics>(scope, entry);
}
py::object register_tactile_pressure_frame_resource(py::module_& scope, const ClassEntry& entry) {
  return register_device_resource<resource_detail::TactilePressureFrame>(scope, entry);
}

py::object register_kivo_glove(py::module_& scope, const ClassEntry& entry) {
  auto cls = device_class<0>(scope, entry);
  def_glove_stream_accessors(cls);
  return cls;
}

py::object register_kivo_hand2(py::module_& scope, const ClassEntry& entry) {
  auto cls = device_class<1>(scope, entry);
  def_hand2_stream_accessors(cls);
  return cls;
}

py::object register_kivo_hand(py::module_& scope, const ClassEntry& entry) {
  auto cls = device_class<2>(scope, entry);
  def_hand_stream_accessors(cls);
  return cls;
}

}  // namespace kivo::python
