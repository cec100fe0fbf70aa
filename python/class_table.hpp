#pragma once

#include <cstddef>
#include <cstdint>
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

/// Where a device family's classes go in the module: after the record
/// classes (its device class and resources) or after the value classes (its
/// companions).
enum class ClassGroup : std::uint8_t { Devices, Companions };

/// Rows a device family's binding file adds to the table; `rank` orders the
/// families within a group, lowest first.
struct FamilyClasses {
  ClassGroup group;
  int rank;
  /// Each with its registration; kept, not copied.
  std::span<const ClassEntry> rows;
};

/// Adds a family's rows. For a static initializer of the family's binding
/// file, so that a new family touches no shared file; returns true.
bool add_family_classes(FamilyClasses classes);

/// Every class registration plus `KivoException`, in module order: the
/// families' rows in place. Only once static initialisation is done.
std::span<const ClassEntry> class_table();

/// Registers every class of the table into `m` (each appended to `__all__`).
void register_classes(py::module_& m);

// Resource classes end their docstring with a "Path:" paragraph.
#define KIVO_RES(doc, path) doc "\n\nPath: " path
#define KIVO_SUB(doc, path) KIVO_RES(doc, path)

/// Registers `KivoException`'s entry: the process-wide exception class.
py::object register_kivo_exception(py::module_& scope, const ClassEntry& entry);

}  // namespace kivo::python
