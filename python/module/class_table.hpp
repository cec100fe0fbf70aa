#pragma once

#include <span>

#include <pybind11/pybind11.h>

#include "python/util/class_entry.hpp"

/// The table of every class registration of the module, in registration
/// order, and the registration itself.
namespace kivo::python {

namespace py = pybind11;

/// Every class registration plus `KivoException`, in module order: the
/// families' rows in place.
std::span<const ClassEntry> class_table();

/// Registers every class of the table into `m` (each appended to `__all__`).
void register_classes(py::module_& m);

/// Registers `KivoException`'s entry: the process-wide exception class.
py::object register_kivo_exception(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
