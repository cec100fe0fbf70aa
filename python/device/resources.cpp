#include "python/device/resources.hpp"

#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/schema/records.hpp"
#include "python/device/device_resource.hpp"
#include "python/seams/manager_seam.hpp"
#include "python/streams/callback_subscription.hpp"
#include "python/streams/subscription.hpp"
#include "python/util/errors.hpp"
#include "python/util/released_wait.hpp"
#include "sdk/hub/typed_subscription.hpp"

namespace kivo::python {
namespace {

namespace schema = core::schema;

// A global stream: the device manager first, which registers the devices
// that provide it.
sdk::hub::TypedSubscription<schema::FrameTransforms> subscribe_transforms(std::string_view name) {
  (void)sdk_manager_global();
  return value_or_raise(run_released([name = std::string(name)] {
    return sdk::hub::subscribe_virtual_global_typed<schema::FrameTransforms>(name);
  }));
}

/// "tf_static" or "tf": the global transform streams.
template <class R, PathText Name>
py::object register_transforms_resource(py::module_& scope, const ClassEntry& entry) {
  using P = schema::FrameTransforms;
  py::class_<R> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(
      "subscribe",
      [](const R&) {
        return py::cast(Subscription::new_typed<P>(subscribe_transforms(Name.text),
                                                   std::string(Name.text), std::string()));
      },
      kSubscribeDoc);
  cls.def(
      "subscribe_with_callback",
      [](const R&, py::object callback, py::object on_error) {
        return py::cast(spawn_callback_thread<P>(subscribe_transforms(Name.text),
                                                 std::move(callback), std::move(on_error)));
      },
      py::arg("callback"), py::arg("on_error") = py::none(), kSubscribeWithCallbackDoc);
  return cls;
}

// Filled by the family binding files through `add_families`; the same
// lifetime as the class table's rows.
std::vector<AccessorRow>& accessor_rows() {
  static auto* rows = new std::vector<AccessorRow>();
  return *rows;
}

}  // namespace

py::object register_tf_static_resource(py::module_& scope, const ClassEntry& entry) {
  return register_transforms_resource<TfStaticResource, "tf_static">(scope, entry);
}

py::object register_tf_resource(py::module_& scope, const ClassEntry& entry) {
  return register_transforms_resource<TfResourceHandle, "tf">(scope, entry);
}

void add_family_accessors(std::span<const AccessorRow> rows) {
  accessor_rows().insert(accessor_rows().end(), rows.begin(), rows.end());
}

std::span<const AccessorRow> accessor_table() {
  add_families();
  return accessor_rows();
}

const char* accessor_doc(const AccessorRow& row) {
  static auto* docs = new std::deque<std::string>();  // pybind11 keeps the pointers
  docs->push_back(std::string(row.accessor) + "($self)\n--\n\n" + row.doc);
  return docs->back().c_str();
}

}  // namespace kivo::python
