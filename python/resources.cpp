#include "python/resources.hpp"

namespace kivo::python {

py::object register_tf_static_resource(py::module_& scope, const ClassEntry& entry) {
  // TODO(#21): subscribe and subscribe_with_callback.
  return py::class_<TfStaticResourceHandle>(scope, entry.name, entry.doc, py::is_final());
}

}  // namespace kivo::python
