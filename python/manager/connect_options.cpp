#include "python/manager/connect_options.hpp"

#include <cstring>
#include <string_view>

#include <fmt/core.h>

#include "python/util/convert.hpp"

namespace kivo::python {

namespace {

using T = sdk::ConnectOptions;

// Conversion failures: TypeError names the argument in the constructor;
// OverflowError is the interpreter's text either way.
[[noreturn]] void type_error(std::string_view arg, bool in_init, const std::string& text) {
  if (in_init) throw_argument_error(arg, text);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}

[[noreturn]] void overflow() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  throw py::error_already_set();
}

std::uint64_t unsigned_value(py::handle obj, std::string_view arg, bool in_init,
                             std::uint64_t max) {
  if (PyFloat_Check(obj.ptr()) || !PyIndex_Check(obj.ptr())) {
    type_error(arg, in_init, cast_error_text(obj, "int"));
  }
  PyObject* index = PyNumber_Index(obj.ptr());
  if (index == nullptr) throw py::error_already_set();
  auto owned = py::reinterpret_steal<py::object>(index);
  int overflowed = 0;
  long long v = PyLong_AsLongLongAndOverflow(index, &overflowed);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflowed < 0 || (overflowed == 0 && v < 0)) overflow();
  unsigned long long u = overflowed == 0 ? static_cast<unsigned long long>(v)
                                         : PyLong_AsUnsignedLongLong(index);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    overflow();
  }
  if (u > max) overflow();
  return u;
}

std::uint16_t u16_value(py::handle obj, std::string_view arg, bool in_init) {
  return static_cast<std::uint16_t>(unsigned_value(obj, arg, in_init, 0xFFFF));
}

bool bool_value(py::handle obj, std::string_view arg, bool in_init) {
  if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
  // NumPy's bool, recognised without importing NumPy.
  const char* name = Py_TYPE(obj.ptr())->tp_name;
  if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
    int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
  }
  type_error(arg, in_init, cast_error_text(obj, "PyBool"));
}

std::optional<std::uint64_t> interval_value(py::handle obj, std::string_view arg, bool in_init) {
  if (obj.is_none()) return std::nullopt;
  return unsigned_value(obj, arg, in_init, UINT64_MAX);
}

// A read-write property whose deletion is refused.
template <class Get, class Set>
void add_property(py::class_<T>& cls, const char* name, Get get, Set set, const char* doc) {
  auto getter = py::cpp_function(get, py::is_method(cls));
  auto setter = py::cpp_function(set, py::is_method(cls));
  auto deleter = py::cpp_function(
      [](const T&) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        throw py::error_already_set();
      },
      py::is_method(cls));
  cls.attr(name) = py::module_::import("builtins").attr("property")(getter, setter, deleter, doc);
}

}  // namespace

std::string repr_text(const sdk::ConnectOptions& v) {
  return fmt::format(
      "ConnectOptions(timeout_ms={}, retry_count={}, enable_bridge={}, "
      "auto_time_sync_interval_ms={})",
      v.timeout_ms, v.retry_count, v.enable_bridge ? "true" : "false",
      v.auto_time_sync_interval_ms ? fmt::format("Some({})", *v.auto_time_sync_interval_ms)
                                   : std::string("None"));
}

py::object register_connect_options(py::module_& scope, const ClassEntry& entry) {
  py::class_<T> cls(scope, entry.name, entry.doc, py::is_final());
  cls.def(py::init([](py::object timeout_ms, py::object retry_count, py::object enable_bridge,
                      py::object interval) {
            T v;
            v.timeout_ms = u16_value(timeout_ms, "timeout_ms", true);
            v.retry_count = u16_value(retry_count, "retry_count", true);
            v.enable_bridge = bool_value(enable_bridge, "enable_bridge", true);
            v.auto_time_sync_interval_ms =
                interval_value(interval, "auto_time_sync_interval_ms", true);
            return v;
          }),
          py::arg("timeout_ms") = 1000, py::arg("retry_count") = 3,
          py::arg("enable_bridge") = true, py::arg("auto_time_sync_interval_ms") = 30000,
          "__init__(self, timeout_ms=1000, retry_count=3, enable_bridge=True, "
          "auto_time_sync_interval_ms=30000)\n--\n\n");
  add_property(
      cls, "timeout_ms", [](const T& v) { return v.timeout_ms; },
      [](T& v, py::object x) { v.timeout_ms = u16_value(x, "timeout_ms", false); },
      "Timeout in milliseconds");
  add_property(
      cls, "retry_count", [](const T& v) { return v.retry_count; },
      [](T& v, py::object x) { v.retry_count = u16_value(x, "retry_count", false); },
      "Number of retries");
  add_property(
      cls, "enable_bridge", [](const T& v) { return v.enable_bridge; },
      [](T& v, py::object x) { v.enable_bridge = bool_value(x, "enable_bridge", false); },
      "Allow multiple SDK instances to connect to the same device (default True)");
  add_property(
      cls, "auto_time_sync_interval_ms",
      [](const T& v) -> py::object {
        if (!v.auto_time_sync_interval_ms) return py::none();
        return py::int_(*v.auto_time_sync_interval_ms);
      },
      [](T& v, py::object x) {
        v.auto_time_sync_interval_ms = interval_value(x, "auto_time_sync_interval_ms", false);
      },
      "Background time-sync interval in milliseconds. None disables it. Default 30000.");
  cls.def("__repr__", [](const T& v) { return repr_text(v); });
  return cls;
}

}  // namespace kivo::python
