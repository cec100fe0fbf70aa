// A module for the Python suite's leak checks: how many objects of the
// bindings are alive (test_binding_leaks.py), and, for the AddressSanitizer
// tree, a class that loses a block of a size nothing else allocates each time
// Python code makes one, which must be reported at the interpreter's exit
// (test_leak_report.py).
#include <pybind11/pybind11.h>

namespace {

struct Leaky {
  Leaky() {
    auto* lost = new char[4243];
    // The compiler must not drop the allocation.
    asm volatile("" : : "r"(lost) : "memory");
  }
};

}  // namespace

PYBIND11_MODULE(kivo_leak_probe, m) {
  pybind11::class_<Leaky>(m, "Leaky").def(pybind11::init<>());
  // The instances pybind11 holds for every module that shares its internals
  // (kivo_sdk's, built by the same compiler): a C++ object each that Python
  // code still reaches.
  m.def("live_instances", [] { return pybind11::detail::get_internals().registered_instances.size(); });
}
