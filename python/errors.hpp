#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "base/result.hpp"
#include "python/module_init.hpp"

/// Errors of the SDK raised in Python. SDK and recording errors become
/// `KivoException` with their display text as the one argument.
namespace kivo::python {

/// Sets `KivoException(error.message())` and throws it to pybind11, which
/// hands the pending exception to the caller.
template <base::DisplayError E>
[[noreturn]] void throw_kivo_exception(const E& error) {
  std::string text = error.message();
  PyErr_SetString(kivo_exception().ptr(), text.c_str());
  throw py::error_already_set();
}

/// The value of a result, or the error raised as `KivoException`.
template <class T, base::DisplayError E>
T value_or_raise(std::expected<T, E> result) {
  if (!result) throw_kivo_exception(result.error());
  return std::move(*result);
}

}  // namespace kivo::python
