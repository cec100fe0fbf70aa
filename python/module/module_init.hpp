#pragma once

#include <string_view>

#include <pybind11/pybind11.h>

/// Module initialisation of `kivo_sdk`: the body run once per process at the
/// first import, and the names it adds.
namespace kivo::python {

namespace py = pybind11;

/// Appends `name` to the module's `__all__` (created when missing; an
/// `__all__` that is not a list is an error), then sets the attribute.
void add_name(py::module_& m, std::string_view name, py::handle value);

/// Runs the module body on `m` with the interpreter lock held; a failing
/// step throws the Python error it raised.
void run_module_body(py::module_ m);

/// The version the module reports as `__version__`.
inline constexpr std::string_view kVersion = "2026.7.21";

}  // namespace kivo::python

/// Our own entry: single-phase init with a zero-size state, so a re-import in
/// this interpreter calls it again and gets the module created the first time.
extern "C" PYBIND11_EXPORT PyObject* PyInit_kivo_sdk();
