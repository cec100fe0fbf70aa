#include "python/util/embedded_python.hpp"

#include <string>

namespace kivo::python {

void run_python_source(std::string_view source, py::handle globals) {
  const std::string text(source);  // NUL-terminated for the interpreter
  PyObject* result = PyRun_String(text.c_str(), Py_file_input, globals.ptr(), globals.ptr());
  if (result == nullptr) throw py::error_already_set();
  Py_DECREF(result);
}

}  // namespace kivo::python
