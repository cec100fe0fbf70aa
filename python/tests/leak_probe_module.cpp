// A module for the Python suite's leak check (AddressSanitizer tree only): its
// class loses a block of a size nothing else allocates each time Python code
// makes one, and that loss must be reported at the interpreter's exit.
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

PYBIND11_MODULE(kivo_leak_probe, m) { pybind11::class_<Leaky>(m, "Leaky").def(pybind11::init<>()); }
