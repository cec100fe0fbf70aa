#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "base/result.hpp"

/// Errors of the SDK raised in Python. SDK and recording errors become
/// `KivoException` with their display text as the one argument.
namespace kivo::python {

namespace py = pybind11;

/// The process-wide `KivoException` class, created on the first request and
/// never released.
py::handle kivo_exception();

/// Makes every call of the module raise what escapes it as a C++ system
/// error (a descriptor, thread or other resource of the SDK's own that
/// could not be had) as `KivoException` "Internal error: {what}", instead
/// of pybind11's `RuntimeError`. Called once, at import.
void translate_resource_errors();

/// Sets `type(text)` as the pending exception. The text is taken by its
/// length, so an embedded NUL does not cut it short; bytes that are not
/// UTF-8 become U+FFFD.
inline void set_error_text(PyObject* type, std::string_view text) {
  PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (value != nullptr) {
    PyErr_SetObject(type, value);
    Py_DECREF(value);
  }
}

/// Sets `type(text)` and throws it to pybind11, which hands the pending
/// exception to the caller.
[[noreturn]] inline void raise_text(PyObject* type, std::string_view text) {
  set_error_text(type, text);
  throw py::error_already_set();
}

/// Sets `KivoException(error.message())` and throws it to pybind11.
template <base::DisplayError E>
[[noreturn]] void throw_kivo_exception(const E& error) {
  raise_text(kivo_exception().ptr(), error.message());
}

/// "<type qualname>: <str()>" of a caught Python error, for log lines;
/// "<exception str() failed>" stands for a text that cannot be made.
inline std::string describe_error(const py::error_already_set& e) {
  std::string name = "<unknown>";
  std::string text;
  try {
    name = py::str(e.type().attr("__qualname__"));
  } catch (py::error_already_set&) {
  }
  try {
    text = py::str(e.value());
  } catch (py::error_already_set&) {
    text = "<exception str() failed>";
  }
  return name + ": " + text;
}

/// The value of a result, or the error raised as `KivoException`.
template <class T, base::DisplayError E>
T value_or_raise(std::expected<T, E> result) {
  if (!result) throw_kivo_exception(result.error());
  return std::move(*result);
}

}  // namespace kivo::python
