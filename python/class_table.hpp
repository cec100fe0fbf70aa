#pragma once

#include <cstddef>
#include <span>

#include <pybind11/pybind11.h>

/// The table of every class registration of the module, in registration
/// order, and the registration itself.
namespace kivo::python {

namespace py = pybind11;

struct ClassEntry;

/// Creates the class in `scope` (a private module named "builtins" or
/// "kivo_sdk", which gives the type name and `__module__`) and returns it.
using RegisterFn = py::object (*)(py::module_& scope, const ClassEntry& entry);

struct ClassEntry {
  const char* name;
  /// Type name "kivo_sdk.<name>" rather than "builtins.<name>".
  bool in_module;
  /// With the "Name(args)\n--\n\n" prefix for constructible classes; null: none.
  const char* doc;
  /// Null: an empty shell until the class's own bindings exist.
  RegisterFn reg = nullptr;
};

/// The 173 class registrations plus `KivoException`, in module order.
std::span<const ClassEntry> class_table();

/// Registers every class of the table into `m` (each appended to `__all__`).
void register_classes(py::module_& m);

/// Registers `KivoException`'s entry: the process-wide exception class.
py::object register_kivo_exception(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
