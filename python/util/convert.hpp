#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

/// Argument conversions with the module's own error texts. pybind11's casters
/// only say "incompatible function arguments", so members take `py::object`
/// and convert here.
namespace kivo::python {

namespace py = pybind11;

/// "'{}' object cannot be cast as '{}'" (the object's type name, the expected name).
std::string cast_error_text(py::handle obj, std::string_view expected);

/// Raises TypeError "argument '{name}': {text}" whose cause is the pending
/// error, or a TypeError(text) when none is pending.
[[noreturn]] void throw_argument_error(std::string_view name, const std::string& text);

/// The pending error of a failed conversion of argument `name`: a TypeError
/// is raised as the argument error around it, any other error unchanged.
[[noreturn]] void rethrow_argument_error(std::string_view name);

/// Bytes (a path, most often) as a `str`: what is not UTF-8 becomes U+FFFD.
py::str lossy_text(std::string_view bytes);

/// A `str` argument.
std::string text_arg(py::handle obj, std::string_view name);

/// An integer argument in [lo, hi] (any object with `__index__`, never a
/// float); OverflowError outside the range.
std::int64_t int_arg(py::handle obj, std::string_view name, std::int64_t lo, std::int64_t hi);
std::uint64_t uint_arg(py::handle obj, std::string_view name, std::uint64_t hi);

/// A `bool` argument; no other object counts as one.
bool bool_arg(py::handle obj, std::string_view name);

/// A number argument through the interpreter's float conversion.
double float_arg(py::handle obj, std::string_view name);

/// A sequence of numbers (not a `str`) through the float conversion.
std::vector<double> float_seq_arg(py::handle obj, std::string_view name);

/// An instance of the registered class `T`; TypeError naming `class_name` otherwise.
template <class T>
const T& instance_arg(py::handle obj, std::string_view name, std::string_view class_name) {
  if (!py::isinstance<T>(obj)) throw_argument_error(name, cast_error_text(obj, class_name));
  return obj.cast<const T&>();
}

}  // namespace kivo::python
