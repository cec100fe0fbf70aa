#include "python/hand2/hand2_error.hpp"

#include <pybind11/pybind11.h>

namespace kivo::python {

void throw_hand_error(const HandError& error) {
  auto text = error.message();
  PyErr_SetString(error.is_invalid_parameter() ? PyExc_ValueError : PyExc_RuntimeError,
                  text.c_str());
  throw pybind11::error_already_set();
}

}  // namespace kivo::python
