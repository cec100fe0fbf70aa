#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(kivo_sdk, m) {
  m.attr("__version__") = "2026.7.21";
}
