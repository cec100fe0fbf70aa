#pragma once

#include <string>

#include <pybind11/embed.h>

namespace kivo::python::testing {

namespace py = pybind11;

/// "ok", or "<exception type>: <message>" of the Python error `f` raised.
template <class F>
std::string outcome(F&& f) {
  try {
    f();
    return "ok";
  } catch (py::error_already_set& e) {
    return py::str(e.type().attr("__name__")).cast<std::string>() + ": " +
           py::str(e.value()).cast<std::string>();
  }
}

/// repr() of a Python object.
inline std::string repr_of(py::handle obj) { return py::repr(obj).cast<std::string>(); }

/// Evaluates a Python expression with builtins, `np`, `collections` and
/// `kivo_sdk` in scope.
inline py::object eval(const std::string& expr) {
  py::dict scope;
  scope["np"] = py::module_::import("numpy");
  scope["collections"] = py::module_::import("collections");
  scope["kivo_sdk"] = py::module_::import("kivo_sdk");
  return py::eval(expr, scope);
}

}  // namespace kivo::python::testing
